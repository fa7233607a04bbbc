// The playground's file table; see playground_files.h.
#include "net/browser/playground_files.h"

#include <fstream>
#include <sstream>

namespace zorvik {
namespace {

// Reads a fixed set of page files into memory and serves them from there with protective headers.
// Load walks the table once and succeeds only if every entry does; Serve is then a plain lookup by
// URL path and does not touch the disk. A new page file needs a row in the table, and changes on
// disk show only after another Load.
struct TableEntry {
  const char* url;
  const char* file;
  const char* content_type;
};

// Every file the page needs; nothing else in the folder is served.
constexpr TableEntry kTable[] = {
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/index.html", "index.html", "text/html; charset=utf-8"},
    {"/style.css", "style.css", "text/css; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript; charset=utf-8"},
    {"/session.js", "session.js", "text/javascript; charset=utf-8"},
    {"/microphone.js", "microphone.js", "text/javascript; charset=utf-8"},
    {"/capture-worklet.js", "capture-worklet.js", "text/javascript; charset=utf-8"},
    {"/player.js", "player.js", "text/javascript; charset=utf-8"},
    {"/camera.js", "camera.js", "text/javascript; charset=utf-8"},
    {"/turns.js", "turns.js", "text/javascript; charset=utf-8"},
};

// 1 MiB; a file of exactly 1048576 bytes still passes.
constexpr size_t kMaxFileBytes = 1 << 20;

}  // namespace

// Whatever kind of resource is not named falls to default-src 'none': a web font, for example,
// would need a font-src entry before it loads.
const char PlaygroundFiles::kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
    "img-src 'self' blob: data:; media-src 'self' blob:; worker-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

Status PlaygroundFiles::Load(const std::string& dir, PlaygroundFiles* out) {
  PlaygroundFiles files;
  for (const TableEntry& entry : kTable) {
    const std::string path = dir + "/" + entry.file;
    std::ifstream in(path, std::ios::binary);
    std::ostringstream body;
    if (in) body << in.rdbuf();
    // The body is tested as well because an empty file opens without error; a blank page file
    // counts as missing.
    if (!in || body.str().empty() || body.str().size() > kMaxFileBytes) {
      return Status::Error(Status::kNotFound, "playground file " + path + " missing or unreadable");
    }
    // "/" and "/index.html" name the same file, which is read and held once for each.
    files.files_[entry.url] = File{entry.content_type, body.str()};
  }
  *out = std::move(files);
  return Status::Ok();
}

bool PlaygroundFiles::Serve(const std::string& path, HttpReply* reply) const {
  // An exact, case-sensitive match: "/App.js" or a path with ".." is simply not found.
  auto it = files_.find(path);
  if (it == files_.end()) return false;
  reply->status = 200;
  reply->content_type = it->second.content_type;
  reply->body = it->second.body;
  // The assignment replaces any headers the reply already had. With no-cache a browser must ask
  // again before reusing a stored copy.
  reply->headers = {{"Content-Security-Policy", kContentSecurityPolicy},
                    {"X-Content-Type-Options", "nosniff"},
                    {"Referrer-Policy", "no-referrer"},
                    {"Cross-Origin-Opener-Policy", "same-origin"},
                    {"Permissions-Policy", "microphone=(self), camera=(self)"},
                    {"Cache-Control", "no-cache"}};
  return true;
}

}  // namespace zorvik
