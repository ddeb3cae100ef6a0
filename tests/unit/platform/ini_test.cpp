// The INI reader: lookups, bad lines, includes and their failures.

#include "platform/ini/ini.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include "support/test_env.h"

namespace platform::ini {
namespace {

// The stream is a temporary, so the file is flushed and closed by the end of the statement and a
// Load right after it sees the whole content. An existing file is truncated, which lets a test
// rewrite the same path. Binary mode keeps the bytes exactly as given.
void Write(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A want of "" covers both a missing key and an empty value, since String gives the same result
// for the two. An empty run_mode means that no section is preferred over the lines at the top.
struct TextCase {
  const char* what;
  std::string content;
  const char* run_mode;
  const char* key;
  const char* want;
};

TEST(Ini, TextLookups) {
  // The three variables stand for the three states a ${...} value can meet: set, set but empty,
  // and absent. The unset call matters because the name could be inherited from the environment
  // the tests run in.
  setenv("FEE_INI_TEST_SET", "from-env", 1);
  setenv("FEE_INI_TEST_EMPTY", "", 1);
  unsetenv("FEE_INI_TEST_UNSET");
  // The byte order mark is a literal of its own because a hex escape takes as many hex digits as
  // follow: joined to the text, \xBF would swallow the a of "a = 1".
  const TextCase cases[] = {
      {"plain", "appname = fee\n", "", "appname", "fee"},
      {"key case and spaces", "AppName=fee\n", "", "APPNAME", "fee"},
      {"bom and crlf",
       "\xEF\xBB\xBF"
       "a = 1\r\nb = 2\r\n",
       "", "a", "1"},
      {"crlf last line", "a = 1\r\nb = 2\r\n", "", "b", "2"},
      {"comments", "# a = 1\n; a = 2\n  # indented\na = 3\n", "", "a", "3"},
      {"no end-of-line comment", "a = x # y\n", "", "a", "x # y"},
      {"first equals splits", "a = b=c = d\n", "", "a", "b=c = d"},
      {"quoted", "appname = \"fee alert\"\n", "", "appname", "fee alert"},
      {"all outer quotes", "a = \"\"x\"\"\n", "", "a", "x"},
      {"inner quote stays", "a = \"x\"y\"\n", "", "a", "x\"y"},
      {"only trailing quote stays", "a = x\"\n", "", "a", "x\""},
      {"quoted spaces kept", "a = \" x \"\n", "", "a", " x "},
      {"later line replaces", "a = 1\na = 2\n", "", "a", "2"},
      {"section value", "[dev]\na = 1\n", "dev", "a", "1"},
      {"run mode case", "[DEV]\na = 1\n", "Dev", "a", "1"},
      {"empty run-mode value falls back", "a = top\n[dev]\na =\n", "dev", "a", "top"},
      {"other section ignored", "a = top\n[prod]\na = p\n", "dev", "a", "top"},
      {"no run mode", "a = top\n[dev]\na = d\n", "", "a", "top"},
      {"default header continues", "a = 1\n[Default]\nb = 2\n", "", "a", "1"},
      {"default header adds", "a = 1\n[default]\nb = 2\n", "", "b", "2"},
      {"repeated header continues", "[dev]\na = 1\n[x]\n[dev]\nb = 2\n", "dev", "a", "1"},
      {"section name not trimmed", "[ dev ]\na = 1\n", "dev", "a", ""},
      {"section name with blanks", "[ dev ]\na = 1\n", " dev ", "a", "1"},
      {"missing key", "a = 1\n", "", "b", ""},
      {"env", "a = ${FEE_INI_TEST_SET}\n", "", "a", "from-env"},
      {"env unset", "a = ${FEE_INI_TEST_UNSET}\n", "", "a", ""},
      {"env fallback unset", "a = ${FEE_INI_TEST_UNSET||fb}\n", "", "a", "fb"},
      {"env fallback empty", "a = ${FEE_INI_TEST_EMPTY||fb}\n", "", "a", "fb"},
      {"env fallback not needed", "a = ${FEE_INI_TEST_SET||fb}\n", "", "a", "from-env"},
      {"env after quotes", "a = \"${FEE_INI_TEST_SET}\"\n", "", "a", "from-env"},
      {"no env inside text", "a = x${FEE_INI_TEST_SET}\n", "", "a", "x${FEE_INI_TEST_SET}"},
      {"env needs closing brace", "a = ${FEE_INI_TEST_SET\n", "", "a", "${FEE_INI_TEST_SET"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Config config;
    // ASSERT leaves the whole test on the first text that fails to parse, while the EXPECT below
    // lets the remaining cases run.
    ASSERT_FALSE(config.Parse(c.content, "."));
    // The run mode is set after parsing, so it has to act at lookup time: "a = top", then [dev]
    // with an empty a, is parsed whole, and String moves from dev's empty value back to top.
    config.set_run_mode(c.run_mode);
    EXPECT_EQ(config.String(c.key), c.want);
  }
}

// The number is checked even when ok is false: text that is no integer gives 0, and one out of
// range gives the nearest limit. Only ok tells 9223372036854775807 itself from
// 9223372036854775808, as both return the maximum.
struct IntCase {
  std::string content;
  const char* run_mode;
  int64_t want;
  bool ok;
};

TEST(Ini, IntegerLookups) {
  // The section cases show that a value which is no integer counts as absent: with x under [dev]
  // the lookup goes on to the top-level 8080, and it fails only when the top value, y, is bad as
  // well.
  const IntCase cases[] = {
      {"HTTPPort = 8080\n", "", 8080, true},
      {"httpport=8080\n", "", 8080, true},
      {"HTTPPORT = +8080\n", "", 8080, true},
      {"HTTPPort = -1\n", "", -1, true},
      {"HTTPPort = 8080 # port\n", "", 0, false},
      {"HTTPPort = 80.5\n", "", 0, false},
      {"HTTPPort = \n", "", 0, false},
      {"HTTPPort = +\n", "", 0, false},
      {"HTTPPort = 0x10\n", "", 0, false},
      {"other = 1\n", "", 0, false},
      {"HTTPPort = 9223372036854775807\n", "", std::numeric_limits<int64_t>::max(), true},
      {"HTTPPort = -9223372036854775808\n", "", std::numeric_limits<int64_t>::min(), true},
      {"HTTPPort = 9223372036854775808\n", "", std::numeric_limits<int64_t>::max(), false},
      {"HTTPPort = -99999999999999999999\n", "", std::numeric_limits<int64_t>::min(), false},
      {"HTTPPort = 8080\n[dev]\nHTTPPort = 9090\n", "dev", 9090, true},
      {"HTTPPort = 8080\n[dev]\nHTTPPort = x\n", "dev", 8080, true},
      {"HTTPPort = y\n[dev]\nHTTPPort = x\n", "dev", 0, false},
      {"HTTPPort = 8080\n[dev]\nHTTPPort = 9090\n", "prod", 8080, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    Config config;
    ASSERT_FALSE(config.Parse(c.content, "."));
    config.set_run_mode(c.run_mode);
    auto [n, ok] = config.Int("HTTPPort");
    EXPECT_EQ(n, c.want);
    EXPECT_EQ(ok, c.ok);
  }
}

TEST(Ini, BadLineIsAnErrorNamingIt) {
  // The message quotes the line trimmed but in its original case, so "  Redis_address  " is
  // reported as "Redis_address". An unclosed header, or an include without exactly one path, is
  // handled as an ordinary line and fails for want of an equals sign.
  const struct {
    std::string content;
    const char* want;
  } cases[] = {
      {"a = 1\n  Redis_address  \n", "read the content error: \"Redis_address\", should key = val"},
      {"[dev\n", "read the content error: \"[dev\", should key = val"},
      {"include\n", "read the content error: \"include\", should key = val"},
      {"include a b\n", "read the content error: \"include a b\", should key = val"},
  };
  for (const auto& c : cases) {
    Config config;
    ASSERT_FALSE(config.Parse("keep = 1\n", "."));
    // The same object is parsed again on purpose, so that the failure has earlier content it could
    // damage.
    Error err = config.Parse(c.content, ".");
    ASSERT_TRUE(err) << c.content;
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(config.String("keep"), "1");  // a failed parse leaves the old content
  }
}

TEST(Ini, IncludeMergesSectionBySection) {
  testsupport::TempDir dir;
  // The include stands inside [dev], yet the included file starts in default: its b = inc replaces
  // the top-level b = main, while x = inc under its own [dev] header replaces x = main. After the
  // include the outer file is still in dev, so c = after lands there and default keeps c = inc.
  Write(dir.path() / "conf/app.conf",
        "a = main\nb = main\n[dev]\nx = main\ninclude \"Sub/Inc.conf\"\nc = after\n");
  // The include line is lower-cased, so the file on disk must be too.
  Write(dir.path() / "conf/sub/inc.conf",
        "b = inc\nc = inc\nd = inc\n[dev]\nx = inc\ny = inc\ninclude deeper.conf\n");
  Write(dir.path() / "conf/sub/deeper.conf", "[other]\nz = deep\n");

  Config config;
  ASSERT_FALSE(config.Load((dir.path() / "conf/app.conf").string()));
  const struct {
    const char* section;
    const char* key;
    const char* want;
  } cases[] = {
      {"default", "a", "main"},
      {"default", "b", "inc"},  // included default lines go to default
      {"default", "d", "inc"},
      {"dev", "x", "inc"},  // merged over the earlier line
      {"dev", "y", "inc"},
      {"dev", "c", "after"},  // the include line left the section unchanged
      {"default", "c", "inc"},
      {"other", "z", "deep"},  // nested include resolved against its own directory
  };
  for (const auto& c : cases) {
    // Get returns an optional, so the placeholder keeps an absent key apart from one with an empty
    // value.
    EXPECT_EQ(config.Get(c.section, c.key).value_or("<missing>"), c.want)
        << c.section << "." << c.key;
  }
}

// An include takes effect at the place where it stands, so order decides: a is first inc, then
// main.
TEST(Ini, LaterLineOverridesIncludedKey) {
  testsupport::TempDir dir;
  Write(dir.path() / "inc.conf", "a = inc\n");
  Write(dir.path() / "app.conf", "include inc.conf\na = main\n");
  Config config;
  ASSERT_FALSE(config.Load((dir.path() / "app.conf").string()));
  EXPECT_EQ(config.String("a"), "main");
}

// An error inside an included file reaches the caller of Load with its message unchanged. A file
// that includes itself has to end in an error too, rather than recurse without end.
TEST(Ini, IncludeFailuresFailTheFile) {
  testsupport::TempDir dir;
  Write(dir.path() / "bad.conf", "oops\n");
  Write(dir.path() / "a.conf", "include bad.conf\n");
  Write(dir.path() / "b.conf", "include missing.conf\n");
  Write(dir.path() / "loop.conf", "include loop.conf\n");
  Config config;
  Error err = config.Load((dir.path() / "a.conf").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "read the content error: \"oops\", should key = val");
  EXPECT_TRUE(config.Load((dir.path() / "b.conf").string()));
  EXPECT_TRUE(config.Load((dir.path() / "loop.conf").string()));
}

// Only regular files are read, and one Load reads a bounded amount in all: a FIFO, a device
// or a directory, and too many files or bytes, fail the file with an error naming the place.
TEST(Ini, IncludesOfOtherThanRegularFilesAndPastTheLimitsFail) {
  testsupport::TempDir dir;
  const auto& d = dir.path();
  // Nothing ever writes to this FIFO, so a plain blocking open for reading would hang the test.
  // The file type has to be checked before that.
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directories(d / "subdir");
  // Each level includes the next twice: 2^9 reads, well within the depth limit.
  for (int level = 0; level < 9; ++level) {
    const std::string next = "twice" + std::to_string(level + 1) + ".conf";
    Write(d / ("twice" + std::to_string(level) + ".conf"),
          "k" + std::to_string(level) + " = v\ninclude " + next + "\ninclude " + next + "\n");
  }
  Write(d / "twice9.conf", "end = 1\n");
  // 6 MiB of comments, included three times.
  Write(d / "big.conf", std::string(6 << 20, '#') + "\n");
  const struct {
    const char* name;
    std::string content;
    std::string error;  // a part of the message
  } cases[] = {
      {"fifo", "include fifo\n", "fifo: not a regular file"},
      {"device", "include /dev/zero\n", "/dev/zero: not a regular file"},
      {"directory", "include subdir\n", "subdir: not a regular file"},
      {"files", "include twice0.conf\n", "too many configuration files: more than 256 read, at "},
      {"bytes", "include big.conf\ninclude big.conf\ninclude big.conf\n",
       "configuration too large: more than 16 MiB read, at " + (d / "big.conf").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same app.conf and loads it into a new Config, so nothing carries
    // over from the case before.
    Write(d / "app.conf", c.content);
    Config config;
    const Error err = config.Load((d / "app.conf").string());
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(c.error), std::string::npos) << err.message();
  }
  // Within the limits: 2^7 - 1 files through six levels of double includes, 12 MiB.
  Write(d / "twice6.conf", "end = 1\n");
  Write(d / "app.conf", "include twice0.conf\ninclude big.conf\ninclude big.conf\n");
  Config config;
  const Error ok = config.Load((d / "app.conf").string());
  ASSERT_FALSE(ok) << ok.message();
  EXPECT_EQ(config.String("end"), "1");
}

TEST(Ini, UnreadableFiles) {
  testsupport::TempDir dir;
  Config config;
  Error missing = config.Load((dir.path() / "none.conf").string());
  ASSERT_TRUE(missing);
  // Only the file name is looked for, so the rest of the message may change freely.
  EXPECT_NE(missing.message().find("none.conf"), std::string::npos);
  EXPECT_TRUE(config.Load(dir.path().string()));  // a directory
}

// Where a looked-up value came from: file (an included one too), section, environment.
TEST(Ini, OriginsOfLookups) {
  setenv("FEE_INI_ORIGIN_SET", "secret", 1);
  unsetenv("FEE_INI_ORIGIN_UNSET");
  testsupport::TempDir dir;
  const std::string main = (dir.path() / "app.conf").string();
  const std::string inc = (dir.path() / "more.conf").string();
  Write(inc, "[dev]\nincluded = x\n");
  // The include comes before the [dev] header, so more.conf has to name that section itself for
  // its key to land there.
  Write(main,
        "port = 1\nname = top\npass = ${FEE_INI_ORIGIN_SET}\n"
        "other = ${FEE_INI_ORIGIN_UNSET||fallback}\ninclude more.conf\n"
        "[dev]\nport = not-a-number\nname = dev-name\nempty =\n");
  Config c;
  ASSERT_FALSE(c.Load(main));
  c.set_run_mode("dev");
  // env holds the name of the variable, not its value, and is filled even when the variable is
  // unset and the text after || was used; fallback tells the two apart. integer makes Where follow
  // the rule of Int, which passes over dev's port and reports the line in default.
  const struct {
    const char* key;
    bool integer;
    const char* file;  // "" when the key is nowhere
    const char* section;
    const char* env;
    bool fallback;
  } cases[] = {
      {"name", false, "app.conf", "dev", "", false},
      {"port", true, "app.conf", "default", "", false},  // dev's value is no integer
      {"pass", false, "app.conf", "default", "FEE_INI_ORIGIN_SET", false},
      {"other", false, "app.conf", "default", "FEE_INI_ORIGIN_UNSET", true},
      {"included", false, "more.conf", "dev", "", false},
      {"empty", false, "", "", "", false},  // empty in dev, absent in default
      {"missing", false, "", "", "", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.key);
    const auto where = c.Where(k.key, k.integer);
    // An empty file name marks a key with no origin; the continue keeps the checks below from
    // dereferencing an empty result.
    if (!*k.file) {
      EXPECT_FALSE(where);
      continue;
    }
    ASSERT_TRUE(where);
    EXPECT_EQ(where->file, (dir.path() / k.file).string());
    EXPECT_EQ(where->section, k.section);
    EXPECT_EQ(where->env, k.env);
    EXPECT_EQ(where->fallback, k.fallback);
  }
  // The values are read as well, to show that the reported origins belong to what String really
  // returns.
  EXPECT_EQ(c.String("pass"), "secret");
  EXPECT_EQ(c.String("other"), "fallback");
}

}  // namespace
}  // namespace platform::ini
