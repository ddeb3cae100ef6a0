#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/base/clock.h"

namespace testsupport {

// Addresses of the private servers that scripts/test-services started. Read from the env file
// named by FEE_TEST_ENV, else <source>/.fee-test/services.env. A test that needs them calls
// RequireServices(), which fails the test with a clear message when the file is missing.
struct Services {
  std::string mysql_host, mysql_user, mysql_password, mysql_socket;
  int mysql_port = 0;
  std::string redis_host;
  int redis_port = 0;
  std::string nats_host;
  int nats_port = 0;

  std::string mysql_hostport() const { return mysql_host + ":" + std::to_string(mysql_port); }
  std::string redis_hostport() const { return redis_host + ":" + std::to_string(redis_port); }
  std::string nats_hostport() const { return nats_host + ":" + std::to_string(nats_port); }
};

const Services& RequireServices();

// A fresh MySQL database with a unique name, dropped in the destructor.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Runs one statement as the test user on this database; fails the test on error.
  void Exec(const std::string& sql) const;
  // First column of the first row, or "" when there is none (NULL gives "NULL").
  std::string Scalar(const std::string& sql) const;
  // All rows, columns joined by "|", rows by "\n".
  std::string Rows(const std::string& sql) const;

 private:
  std::string name_;
};

// s as an SQL string literal: in single quotes, with ' and \ escaped by a backslash.
std::string SqlQuote(const std::string& s);

// The whole content of the file, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& p);

// A fresh temporary directory, removed in the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets TZ for its lifetime and puts the previous zone (or none) back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone);
  ~ScopedTz();
  ScopedTz(const ScopedTz&) = delete;
  ScopedTz& operator=(const ScopedTz&) = delete;

 private:
  std::optional<std::string> old_;
};

// The moment of a local wall-clock time in the zone in force (mktime, DST decided by the zone).
platform::TimePoint LocalTime(int y, int mo, int d, int h, int mi, int s);

// A unique text for keys and names, so tests can run in parallel on shared servers.
std::string UniqueId(const std::string& prefix);

// Directory of the built binaries (fee-alert, fee-charge, wx-gateway-sim).
std::filesystem::path BinaryDir();
std::filesystem::path SourceDir();

}  // namespace testsupport
