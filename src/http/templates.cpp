/*
 * Renders JSON values through ctemplate. render checks the name, fills a dictionary from the
 * values, has prepare load the page and its includes and attach their dictionaries and labels,
 * then expands the page from the cache. Each loaded version of a file is cached under its own key,
 * and the loaded table maps a file name to its newest key. That table is shared by the rendering
 * threads under one mutex, which is not held during translation or expansion.
 */
#include "http/templates.hpp"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <system_error>

namespace vesperon::http {
namespace {

// The page itself is depth 0, so a chain of eight includes renders and a ninth throws. This also
// ends the recursion of a template that includes itself.
constexpr int MAX_INCLUDE_DEPTH = 8;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw TemplateError("template not found: " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return std::move(out).str();
}

std::string lower(std::string text) {
  // The cast matters because tolower is undefined for negative char values, which bytes above 127
  // can be.
  for (auto& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void fill(ctemplate::TemplateDictionary& dict, const util::Json& values);

void set_scalar(ctemplate::TemplateDictionary& dict, const std::string& name, const util::Json& value) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    dict.SetValue(name, ctemplate::TemplateString(text.data(), text.size()));
    // An empty string opens neither section, unlike false and null, which show the not_ one.
    if (!text.empty()) dict.ShowSection(name);
  } else if (value.is_boolean()) {
    dict.SetValue(name, value.get<bool>() ? "true" : "false");
    dict.ShowSection(value.get<bool>() ? name : "not_" + name);
  } else if (value.is_number()) {
    // Numbers open no section, so 0 and 5 differ only in the text they print.
    std::string text = value.dump();
    dict.SetValue(name, ctemplate::TemplateString(text.data(), text.size()));
  } else if (value.is_null()) {
    dict.ShowSection("not_" + name);
  }
}

void fill(ctemplate::TemplateDictionary& dict, const util::Json& values) {
  if (!values.is_object()) return;
  for (const auto& [key, value] : values.items()) {
    if (value.is_array()) {
      // {"items": []} shows not_items, while {"items": [1, 2]} adds two items sections whose value
      // is 1 and 2.
      if (value.empty()) dict.ShowSection("not_" + key);
      for (const auto& element : value) {
        auto* section = dict.AddSectionDictionary(key);
        if (element.is_object()) fill(*section, element);
        else set_scalar(*section, "value", element);
      }
    } else if (value.is_object()) {
      auto* section = dict.AddSectionDictionary(key);
      fill(*section, value);
    } else {
      set_scalar(dict, key, value);
    }
  }
}

}  // namespace

struct TemplateEngine::Impl {
  std::filesystem::path root;
  bool auto_reload = false;

  struct Loaded {
    std::filesystem::file_time_type modified;
    std::string key;                   // the cache key of this version
    std::vector<std::string> includes;  // include marker names, in order
    std::vector<std::string> labels;    // label variables without their "_"
  };
  mutable std::mutex mutex;  // guards loaded, version, and adding to cache
  mutable std::map<std::string, Loaded, std::less<>> loaded;
  mutable std::uint64_t version = 0;
  // Our own cache with no root directory: every template gets in only through ensure(), with its
  // auto-escape pragma, never straight from disk.
  mutable ctemplate::TemplateCache cache;

  // Loads (or reloads when changed) one template; returns its entry. Caller holds `mutex`.
  const Loaded& ensure(const std::string& name) const {
    auto path = root / name;
    std::error_code ec;
    // Taken before the text is read, so a file written in between keeps the older time here and is
    // loaded again at the next check.
    auto modified = std::filesystem::last_write_time(path, ec);
    auto it = loaded.find(name);
    // Without auto-reload a loaded entry is used even if its file has since changed or gone. With
    // it, any different time reloads, an older one too, and a deleted file throws below.
    if (it != loaded.end() && (!auto_reload || (!ec && it->second.modified == modified))) return it->second;
    if (ec) throw TemplateError("template not found: " + name);
    std::string text = read_text(path);
    if (text.find("{{%AUTOESCAPE") == std::string::npos) text = "{{%AUTOESCAPE context=\"HTML\"}}" + text;
    Loaded entry;
    entry.modified = modified;
    // The counter never repeats, so a reload adds a new key, such as page.html@7 after
    // page.html@3, and a render already holding the old key is not disturbed.
    entry.key = name + "@" + std::to_string(++version);
    static const std::regex include_marker(R"(\{\{>\s*([A-Za-z0-9_]+)\s*\}\})");
    // Group 1 leaves out the underscore and any modifiers: {{_title:h}} gives title.
    static const std::regex label_marker(R"(\{\{\s*_([A-Za-z0-9_]+)\s*(:[^}]*)?\}\})");
    std::set<std::string> seen;
    for (std::sregex_iterator m(text.begin(), text.end(), include_marker), end; m != end; ++m) {
      // Kept once per name, because ctemplate expands an include marker once for each dictionary
      // added under its name, so two would print the file twice at every marker.
      if (seen.insert((*m)[1]).second) entry.includes.push_back((*m)[1]);
    }
    seen.clear();
    for (std::sregex_iterator m(text.begin(), text.end(), label_marker), end; m != end; ++m) {
      if (seen.insert((*m)[1]).second) entry.labels.push_back((*m)[1]);
    }
    if (!cache.StringToTemplateCache(entry.key, text, ctemplate::DO_NOT_STRIP)) {
      throw TemplateError("template does not parse: " + name);
    }
    // Stored only after a successful parse: a broken edit leaves the former entry, with its old
    // time, so the next render tries the file again.
    return loaded[name] = std::move(entry);
  }

  // Registers the include dictionaries (and labels) of one template, recursively.
  void prepare(const std::string& name, ctemplate::TemplateDictionary& dict, const util::Json& values,
               const Translate& translate, int depth) const {
    if (depth > MAX_INCLUDE_DEPTH) throw TemplateError("templates include each other too deeply: " + name);
    std::vector<std::string> includes, labels;
    std::string key;
    {
      // Released before translate, which is the caller's code, and before the recursion, which
      // locks this same non-recursive mutex. The fields are copied because another thread's reload
      // may overwrite the entry once the lock is gone.
      std::lock_guard lock(mutex);
      const Loaded& entry = ensure(name);
      includes = entry.includes;
      labels = entry.labels;
      key = entry.key;
    }
    for (const auto& label : labels) {
      std::string text = translate ? translate(label) : label;
      dict.SetValue("_" + label, ctemplate::TemplateString(text.data(), text.size()));
    }
    for (const auto& include : includes) {
      std::string file = lower(include) + ".html";
      auto* sub = dict.AddIncludeDictionary(include);
      std::string sub_key;
      {
        std::lock_guard lock(mutex);
        sub_key = ensure(file).key;
      }
      // The include is looked up by cache key, not by path: BASE_TOP becomes something like
      // base_top.html@2.
      sub->SetFilename(sub_key);
      // Included templates see the same values as their page.
      fill(*sub, values);
      prepare(file, *sub, values, translate, depth + 1);
    }
    (void)key;
  }
};

TemplateEngine::TemplateEngine(std::filesystem::path root, bool auto_reload) : impl_(std::make_unique<Impl>()) {
  impl_->root = std::move(root);
  impl_->auto_reload = auto_reload;
  // A folder that holds no templates, so a name never falls through to a plain file.
  impl_->cache.SetTemplateRootDirectory("/nonexistent-template-root");
}

TemplateEngine::~TemplateEngine() = default;

const std::filesystem::path& TemplateEngine::root() const { return impl_->root; }

void TemplateEngine::set_auto_reload(bool on) {
  // ensure reads the flag under this mutex while other threads render.
  std::lock_guard lock(impl_->mutex);
  impl_->auto_reload = on;
}

bool TemplateEngine::exists(std::string_view name) const {
  std::error_code ec;
  return std::filesystem::is_regular_file(impl_->root / name, ec);
}

std::string TemplateEngine::render(std::string_view name, const util::Json& values, const Translate& translate) const {
  std::string page(name);
  // An absolute name would replace the root in root / name, and ".." could climb out of it. The
  // test is on text, so a name like a..b.html is refused too.
  if (page.empty() || page.front() == '/' || page.find("..") != std::string::npos) {
    throw TemplateError("bad template name: " + page);
  }
  ctemplate::TemplateDictionary dict(page);
  fill(dict, values);
  impl_->prepare(page, dict, values, translate, 0);
  std::string key;
  {
    std::lock_guard lock(impl_->mutex);
    // at() relies on prepare having entered the page in the table just before.
    key = impl_->loaded.at(page).key;
  }
  std::string out;
  // The strip mode must equal the one given to StringToTemplateCache, since the cache tells
  // entries apart by it as well as by key.
  if (!impl_->cache.ExpandWithData(key, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out)) {
    throw TemplateError("template cannot be rendered: " + page);
  }
  return out;
}

std::string script_safe_json(const util::Json& value) {
  std::string out;
  util::append_script_safe_json(out, value);
  return out;
}

}  // namespace vesperon::http
