/*
 * Writes small templates into a temporary folder, renders them through TemplateEngine with JSON
 * values and compares the resulting HTML. Values are escaped according to where they stand,
 * sections follow the type of their value, and labels go through an optional translate function.
 * Failures of any kind tested here surface as TemplateError from render, not from the constructor.
 * Whether a changed file is noticed depends on the engine's second argument.
 */
#include "http/templates.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "util/temp_dir.hpp"

using namespace vesperon::http;
using vesperon::TempDir;
using vesperon::util::Json;

namespace {

void write(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

TEST(Templates, EscapesEveryValueByContext) {
  TempDir dir;
  write(dir.path() / "page.html",
        "<p>{{text}}</p><a href=\"{{url}}\" title=\"{{text}}\">x</a>"
        "<script type=\"application/json\" id=\"c\">{{island:none}}</script>");
  TemplateEngine engine(dir.path());
  // The literal below is split before "c" because a hex escape would otherwise swallow that letter
  // as one more digit.
  Json values = {{"text", "<b>\"&'</b>"},
                 {"url", "javascript:alert(1)"},
                 {"island", script_safe_json({{"v", "</script><!--"}, {"w", "a&b\xE2\x80\xA8" "c\xE2\x80\xA9\xE2\x82\xAC"}})}};
  std::string html = engine.render("page.html", values);
  EXPECT_NE(html.find("<p>&lt;b&gt;&quot;&amp;&#39;&lt;/b&gt;</p>"), std::string::npos) << html;
  EXPECT_EQ(html.find("javascript:alert"), std::string::npos) << html;
  // Only characters that matter inside a script element are escaped, along with U+2028 and U+2029;
  // the euro sign keeps its three UTF-8 bytes.
  EXPECT_NE(html.find(R"({"v":"\u003c/script\u003e\u003c!--","w":"a\u0026b\u2028c\u2029)" "\xE2\x82\xAC\"}"),
            std::string::npos)
      << html;
}

TEST(Templates, SectionsListsIncludesAndLabels) {
  TempDir dir;
  write(dir.path() / "base_top.html", "[top {{app_name}} {{_nav_home}}]");
  // The include name BASE_TOP leads to base_top.html. A list repeats its section, a scalar item is
  // read as {{value}}, an object opens its fields once, and the not_ prefix turns a condition
  // round.
  write(dir.path() / "song/list.html",
        "{{>BASE_TOP}}{{#songs}}<li>{{title}}</li>{{/songs}}{{#not_songs}}none{{/not_songs}}"
        "{{#admin}}admin{{/admin}}{{#not_admin}}guest{{/not_admin}}{{#tags}}({{value}}){{/tags}}"
        "{{#user}}{{name}}{{/user}}|{{_save}}");
  TemplateEngine engine(dir.path());
  // The key arrives without its leading underscore. The angle brackets show that the translated
  // text is escaped as well.
  auto translate = [](std::string_view key) { return "<" + std::string(key) + ">"; };
  Json values = {{"app_name", "Vesperon"},
                 {"songs", {{{"title", "A"}}, {{"title", "B"}}}},
                 {"admin", false},
                 {"tags", {"x", 2}},
                 {"user", {{"name", "Ana"}}}};
  EXPECT_EQ(engine.render("song/list.html", values, translate),
            "[top Vesperon &lt;nav_home&gt;]<li>A</li><li>B</li>guest(x)(2)Ana|&lt;save&gt;");
  // The missing app_name renders as nothing, which leaves two spaces after "top". With no
  // translate function a label shows its key.
  Json empty = {{"songs", Json::array()}, {"admin", true}};
  EXPECT_EQ(engine.render("song/list.html", empty), "[top  nav_home]noneadmin|save");
}

TEST(Templates, MissingTemplatesAndBadNamesThrow) {
  TempDir dir;
  write(dir.path() / "broken.html", "{{#open}}never closed");
  write(dir.path() / "uses_missing.html", "{{>NOT_THERE}}");
  TemplateEngine engine(dir.path());
  for (const char* name : {"absent.html", "broken.html", "uses_missing.html", "../etc/passwd", "/etc/passwd"}) {
    EXPECT_THROW(engine.render(name, Json::object()), TemplateError) << name;
  }
}

TEST(Templates, ReloadsChangedFilesOnlyWhenAsked) {
  TempDir dir;
  auto path = dir.path() / "page.html";
  write(path, "one");
  TemplateEngine fixed(dir.path(), false);
  TemplateEngine live(dir.path(), true);
  EXPECT_EQ(fixed.render("page.html", Json::object()), "one");
  EXPECT_EQ(live.render("page.html", Json::object()), "one");
  write(path, "two");
  // Both writes can fall within one timestamp step and both texts are three bytes long, so the
  // time is moved on by two seconds to make the change visible.
  std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(2));
  EXPECT_EQ(fixed.render("page.html", Json::object()), "one");
  EXPECT_EQ(live.render("page.html", Json::object()), "two");
}
