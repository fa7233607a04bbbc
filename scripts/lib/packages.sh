# Sourced by scripts/install-deps.sh: the Debian packages the project needs,
# one list per purpose, each package named once. packages_for PURPOSE prints
# a purpose's list, a package a line.
#
#   demo       build and run zorvikDemo, libconversation.so, zorvik-service
#              and zorvik-answer-to-wav (scripts/demo.sh)
#   test       the test suite: GoogleTest, the sanitizer builds (clang), the
#              benchmarks' library (the native test build compiles them),
#              the compiler cache, pybind11 and pytest (the SDK for Python)
#   bench      figures: CPU and peak memory of a run, profiles, plots, the
#              perception benchmark's other synthesizers
#   samples    remaking the samples (scripts/make-samples.sh)
#   cross      the aarch64 cross build and qemu-user (scripts/test-aarch64.sh)
#   packaging  building the Debian packages and checking them (lintian)
#   roots      making Debian 12 roots: the clean root the packages are tested
#              on, the arm64 sysroot of the cross build
#   browser    the playground page's test: Debian's chromium, driven headless
#              (the driver comes from npm, run by the machine's Node.js)
#   cluster    several service nodes behind HAProxy in network namespaces
#              (scripts/test-cluster.sh)

packages_demo=(
  # toolchain
  cmake ninja-build g++ make pkg-config
  # networking, TLS, JSON; openssl makes the demo's random key
  libboost-dev libboost-system-dev libssl-dev openssl ca-certificates libjsoncpp-dev
  # the service's speech, audio coding, resampling, pictures
  libespeak-ng-dev espeak-ng-data libopus-dev libsamplerate0-dev
  libturbojpeg0-dev libjpeg-dev
  # the service's perception: speech recognition, faces, text
  libpocketsphinx-dev libsphinxbase-dev pocketsphinx-en-us
  libopencv-objdetect-dev opencv-data libtesseract-dev tesseract-ocr-eng
)

# The SDK for Python's build: the tests build it, and so do the packages.
packages_python=(python3-dev pybind11-dev)

packages_test=(
  clang libclang-rt-14-dev
  ccache
  libgtest-dev libgmock-dev libbenchmark-dev
  # the SDK for Python and its tests
  "${packages_python[@]}" python3-pytest
)

# Speech synthesizers besides espeak-ng, with festival's two voices: speech
# of other timing and spectrum for bench_perception and the samples.
packages_synthesizers=(flite festival festvox-kallpc16k festvox-us-slt-hts)

packages_bench=(
  # /usr/bin/time, perf
  time linux-perf
  # bench/plot-figures.sh
  gnuplot-nox python3
  # bench/device-case.sh: the Python peer of the SDK
  python3-websockets
  # bench_perception's other synthesizers
  "${packages_synthesizers[@]}"
)

packages_samples=(espeak-ng sox imagemagick "${packages_synthesizers[@]}")

# The arm64 -dev packages of the perception libraries cannot stand beside
# their amd64 twins: scripts/make-arm64-sysroot.sh unpacks them instead.
packages_cross=(
  crossbuild-essential-arm64 qemu-user-static file
  libjsoncpp-dev:arm64 libssl-dev:arm64 libboost-dev:arm64 libboost-system-dev:arm64
  libgtest-dev:arm64 libgmock-dev:arm64
  libespeak-ng-dev:arm64 libopus-dev:arm64 libsamplerate0-dev:arm64
  libturbojpeg0-dev:arm64 libjpeg-dev:arm64
)

packages_packaging=(dpkg-dev lintian "${packages_python[@]}")

packages_roots=(mmdebstrap)

packages_browser=(chromium)
# curl asks the nodes and the balancer's stats page over plain HTTP.
packages_cluster=(haproxy iproute2 curl)

packages_for() {
  case "$1" in
    demo) printf '%s\n' "${packages_demo[@]}" ;;
    test) printf '%s\n' "${packages_test[@]}" ;;
    bench) printf '%s\n' "${packages_bench[@]}" ;;
    samples) printf '%s\n' "${packages_samples[@]}" ;;
    cross) printf '%s\n' "${packages_cross[@]}" ;;
    packaging) printf '%s\n' "${packages_packaging[@]}" ;;
    roots) printf '%s\n' "${packages_roots[@]}" ;;
    browser) printf '%s\n' "${packages_browser[@]}" ;;
    cluster) printf '%s\n' "${packages_cluster[@]}" ;;
    *) return 1 ;;
  esac
}
