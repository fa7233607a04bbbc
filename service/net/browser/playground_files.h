// The playground page's static files, read once at start from the folder
// they are installed in. Only the files of a fixed table are served; no part
// of a request's path ever reaches the filesystem.
#ifndef ZORVIK_SERVICE_PLAYGROUND_FILES_H_
#define ZORVIK_SERVICE_PLAYGROUND_FILES_H_

#include <string>
#include <unordered_map>

#include "net/http_exchange.h"
#include "status.h"

namespace zorvik {

class PlaygroundFiles {
 public:
  // The page's content security policy: its own scripts, styles and
  // connections only (wss:// to the same host is 'self'), camera frames
  // drawn from blob: URLs, no framing.
  static const char kContentSecurityPolicy[];

  // Reads every file of the table from `dir`; fails (naming the file) when
  // one is missing or unreadable.
  static Status Load(const std::string& dir, PlaygroundFiles* out);

  // A GET of a file of the table ("/" is the page); false for any other path.
  bool Serve(const std::string& path, HttpReply* reply) const;

  bool loaded() const { return !files_.empty(); }

 private:
  struct File {
    std::string content_type;
    std::string body;
  };
  std::unordered_map<std::string, File> files_;  // by URL path
};

}  // namespace zorvik

#endif  // ZORVIK_SERVICE_PLAYGROUND_FILES_H_
