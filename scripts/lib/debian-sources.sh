# Sourced by the scripts that make Debian 12 roots: the package sources apt
# already uses on this machine, so that no other mirror is ever reached.

# "SUITE URI" for each deb entry apt knows.
apt_sources() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -e 's/#.*//' -e 's/\[[^]]*\]//' "$f" | awk '$1 == "deb" { print $3, $2 }'
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = "" }
      { types = ""; uris = ""; suites = ""
        n = split($0, lines, "\n")
        for (i = 1; i <= n; i++) {
          if (lines[i] ~ /^Types:/) types = substr(lines[i], 7)
          else if (lines[i] ~ /^URIs:/) uris = substr(lines[i], 6)
          else if (lines[i] ~ /^Suites:/) suites = substr(lines[i], 8)
        }
        if (types ~ /(^|[ \t])deb([ \t]|$)/) {
          split(uris, u, " "); m = split(suites, s, " ")
          for (j = 1; j <= m; j++) print s[j], u[1]
        }
      }' "$f"
  done
}
# Sets `mirror`, `security` and `sources` (mmdebstrap's source lines) for
# bookworm; exits naming `who` when apt knows no bookworm entry.
bookworm_sources() {
  local who=$1
  mirror=$(apt_sources | awk '$1 == "bookworm" { print $2; exit }')
  security=$(apt_sources | awk '$1 == "bookworm-security" { print $2; exit }')
  [ -n "$mirror" ] || { echo "$who: no bookworm entry in /etc/apt/sources.list*" >&2; exit 1; }
  sources=("deb $mirror bookworm main" "deb $mirror bookworm-updates main")
  [ -z "$security" ] || sources+=("deb $security bookworm-security main")
}
