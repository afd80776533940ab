#pragma once
// Page templates (ctemplate) from one folder. Every template is HTML auto-escaped: a template without
// its own AUTOESCAPE pragma gets context="HTML". Values come as a JSON object:
//   string / number → {{name}} (a non-empty string also shows section {{#name}});  true → section {{#name}}…{{/name}} shown, false → section
//   {{#not_name}}…{{/not_name}} shown (booleans also set {{name}} to "true"/"false");
//   array → the section repeated, once per element (an object element gives its members, any other
//   element gives {{value}});  object → the section {{#name}}…{{/name}} shown once with its members.
// Names are letters, digits and "_" (ctemplate refuses others).
// Includes: {{>NAME}} loads "<lower-case name>.html" from the template folder (e.g. {{>BASE_TOP}} →
// base_top.html) and sees the values of its page. Variables whose name starts with "_" are labels:
// their value is translate(name without the "_").
//
// Threads: render() may run concurrently; with auto-reload on, changed files are re-read before a
// render.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/json_io.hpp"

namespace vesperon::http {

class TemplateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TemplateEngine {
 public:
  using Translate = std::function<std::string(std::string_view key)>;

  explicit TemplateEngine(std::filesystem::path root, bool auto_reload = false);
  ~TemplateEngine();

  // Renders `name` (a path below the root, "errors/message.html"). Throws TemplateError when the
  // template is missing or does not parse.
  std::string render(std::string_view name, const util::Json& values, const Translate& translate = {}) const;
  bool exists(std::string_view name) const;
  const std::filesystem::path& root() const;
  void set_auto_reload(bool on);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// JSON text safe inside <script type="application/json">: "<", ">", "&", U+2028 and U+2029 are written
// as \u escapes, so no value can end the element or start a comment.
std::string script_safe_json(const util::Json& value);

}  // namespace vesperon::http
