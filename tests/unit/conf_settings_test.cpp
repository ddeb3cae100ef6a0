// The settings' declarations (conf/settings.h) against README's Configuration table and
// against themselves.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "conf/settings.h"

namespace {

// Compares the settings table in README.md with conf::kSettings in both directions, and checks the
// entries of kSettings against each other and against their own default text. ReadmeSettings turns
// the table into a map by key that holds the kind and default cells as trimmed text. ReadmeDefault
// builds the default cell a declared setting should have, and the first test compares the two. The
// other tests read only kSettings.
struct Row {
  std::string kind;
  std::string default_text;
};

std::string Trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

// The rows of the table under "## Configuration", by key (without its backquotes).
std::map<std::string, Row> ReadmeSettings(std::vector<std::string>& twice) {
  std::ifstream in(FEE_SOURCE_DIR "/README.md");
  std::map<std::string, Row> rows;
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    // Each "## " heading decides in_section anew, so the section ends at the next one; a "### "
    // heading does not match and leaves it open.
    if (line.rfind("## ", 0) == 0) in_section = line == "## Configuration";
    if (!in_section || line.rfind("| `", 0) != 0) continue;
    std::vector<std::string> cells;
    // Without the leading '|' the first piece is the key cell: "| `A` | text | empty |" gives
    // "`A`", "text" and "empty".
    std::stringstream cut(line.substr(1));
    for (std::string cell; std::getline(cut, cell, '|') && cells.size() < 3;) {
      cells.push_back(Trim(cell));
    }
    if (cells.size() < 3) continue;
    const std::string key = cells[0].substr(1, cells[0].size() - 2);
    // The assignment below keeps only the last row of a key, so a repeated key has to be noted
    // here.
    if (rows.count(key)) twice.push_back(key);
    rows[key] = {cells[1], cells[2]};
  }
  return rows;
}

// Looks the setting up by the address of its variable, not by the value held there.
std::string Key(const std::string* variable) {
  for (const conf::Setting& s : conf::kSettings) {
    if (s.text == variable) return s.key;
  }
  return "?";
}

// What README's default column says of s.
std::string ReadmeDefault(const conf::Setting& s) {
  if (!s.shown_default) return "required";
  if (s.required_without) {
    return "required; with `" + Key(s.required_without) + "`: " + s.shown_default;
  }
  return s.shown_default;
}

TEST(Settings, ReadmeTableListsEveryDeclaredSettingWithItsKindAndDefault) {
  std::vector<std::string> twice;
  const std::map<std::string, Row> readme = ReadmeSettings(twice);
  ASSERT_FALSE(readme.empty()) << "no settings table under ## Configuration in README.md";
  EXPECT_TRUE(twice.empty()) << "listed twice: " << twice.front();
  for (const conf::Setting& s : conf::kSettings) {
    SCOPED_TRACE(s.key);
    const auto it = readme.find(s.key);
    if (it == readme.end()) {
      ADD_FAILURE() << "declared but not in README's table";
      continue;
    }
    const bool numeric = s.kind == conf::Kind::Integer || s.kind == conf::Kind::Count;
    EXPECT_EQ(it->second.kind, numeric ? "integer" : "text");
    EXPECT_EQ(it->second.default_text, ReadmeDefault(s));
  }
  // The other direction: a row whose setting is no longer declared fails here.
  for (const auto& [key, row] : readme) {
    bool declared = false;
    for (const conf::Setting& s : conf::kSettings) declared = declared || key == s.key;
    EXPECT_TRUE(declared) << key << " is in README's table but not declared";
  }
}

// The text --check-config and README show begins with the value the reader applies.
TEST(Settings, DefaultTextSaysTheDefaultTheReaderApplies) {
  for (const conf::Setting& s : conf::kSettings) {
    SCOPED_TRACE(s.key);
    if (!s.shown_default) continue;  // required: no default to say
    const std::string shown = s.shown_default;
    std::string value = s.number ? std::to_string(s.number_default) : s.text_default;
    if (!s.number && value.empty()) value = "empty";
    EXPECT_EQ(shown.substr(0, value.size()), value);
    // A matching prefix is not enough: for a default of 1, "10" would pass the check above, so the
    // text must end there or go on with ':' or a space.
    EXPECT_TRUE(shown.size() == value.size() || shown[value.size()] == ':' ||
                shown[value.size()] == ' ')
        << shown;
  }
}

TEST(Settings, EachKeyIsDeclaredOnceWithOneVariableOfItsKind) {
  for (size_t i = 0; i < std::size(conf::kSettings); ++i) {
    const conf::Setting& s = conf::kSettings[i];
    SCOPED_TRACE(s.key);
    const bool numeric = s.kind == conf::Kind::Integer || s.kind == conf::Kind::Count;
    EXPECT_TRUE(numeric ? !s.text : !s.number);
    EXPECT_FALSE(*s.meaning == '\0');
    for (size_t j = i + 1; j < std::size(conf::kSettings); ++j) {
      const conf::Setting& t = conf::kSettings[j];
      EXPECT_NE(std::string_view(s.key), t.key);
      // An entry may have neither variable; two such entries hold equal null pointers and must not
      // count as sharing one.
      if (s.number || s.text) {
        EXPECT_FALSE(s.number == t.number && s.text == t.text) << t.key;
      }
    }
  }
}

}  // namespace
