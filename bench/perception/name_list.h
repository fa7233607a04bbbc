// A benchmark flag's comma-separated list of names ("all": every one).
#ifndef ZORVIK_BENCH_PERCEPTION_NAME_LIST_H_
#define ZORVIK_BENCH_PERCEPTION_NAME_LIST_H_

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace zorvik {
namespace bench {

// The values of `all` named in `list` ("a,b,..." or "all"), by `name_of`;
// false on a name none of them has.
template <typename T, typename NameOf>
bool ParseNameList(const std::string& list, const std::vector<T>& all, NameOf name_of,
                   std::vector<T>* out) {
  out->clear();
  std::istringstream in(list);
  for (std::string name; std::getline(in, name, ',');) {
    if (name == "all") {
      *out = all;
      continue;
    }
    const auto it =
        std::find_if(all.begin(), all.end(), [&](const T& value) { return name == name_of(value); });
    if (it == all.end()) return false;
    out->push_back(*it);
  }
  return true;
}

}  // namespace bench
}  // namespace zorvik

#endif  // ZORVIK_BENCH_PERCEPTION_NAME_LIST_H_
