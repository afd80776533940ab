#pragma once
// A folder whose files are served as they are (Router::add_static). The folder is resolved and opened
// once; a request's file is then opened beneath it in one system call (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS) instead of resolving every component of the path again. Whatever that call
// cannot decide alone (a symlink on the way, a kernel without openat2, a folder that did not exist at
// start) goes the careful way: the whole path resolved and checked to stay inside the folder, so what
// is served and what is refused does not depend on which way was taken.
//
// Errors: nothing throws; a name that is not served gives nullopt (the caller answers 404).
// Threads: any request thread; the object is immutable after construction.
#include <filesystem>
#include <optional>
#include <string>

#include "http/response.hpp"

namespace vesperon::http {

class StaticFolder {
 public:
  explicit StaticFolder(const std::filesystem::path& folder);
  ~StaticFolder();
  StaticFolder(const StaticFolder&) = delete;
  StaticFolder& operator=(const StaticFolder&) = delete;

  // The answer for `name`, a relative path already checked to hold no empty, "." or ".." part.
  std::optional<Response> serve(const std::string& name) const;

  // True when files are opened beneath the folder's descriptor (openat2 works here).
  bool opens_beneath() const { return folder_fd_ >= 0; }

 private:
  std::optional<Response> serve_resolved(const std::string& name) const;

  std::filesystem::path root_;
  int folder_fd_ = -1;  // O_PATH descriptor of root_, or -1 when every request resolves its path
};

}  // namespace vesperon::http
