// fee-bench-floor: the cost of one round trip to each server the charging run talks to.
// Prints key=value lines (mean microseconds per round trip) for bench/run.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "Nats/NatsServer/NatsWx.h"
#include "platform/bus/connection.h"
#include "platform/cache/redis_cache.h"
#include "platform/sql/sql.h"

namespace {

struct Args {
  std::string mysql = "127.0.0.1:3306", user, password, database;
  std::string redis = "127.0.0.1:6379";
  std::string nats = "127.0.0.1:4222";
  int iterations = 2000;
};

bool Parse(int argc, char** argv, Args& a) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--mysql") {
      a.mysql = v;
    } else if (k == "--user") {
      a.user = v;
    } else if (k == "--password") {
      a.password = v;
    } else if (k == "--database") {
      a.database = v;
    } else if (k == "--redis") {
      a.redis = v;
    } else if (k == "--nats") {
      a.nats = v;
    } else if (k == "--iterations") {
      a.iterations = std::atoi(v.c_str());
    } else {
      return false;
    }
  }
  return argc % 2 == 1 && a.iterations > 0;
}

// Mean microseconds of one call after a warm-up; any failing call ends the program, since a
// floor made of errors would be meaningless.
double MeanMicros(const char* what, int n, const std::function<bool()>& once) {
  for (int i = 0; i < n / 10 + 1; ++i) {
    if (!once()) {
      std::fprintf(stderr, "fee-bench-floor: %s failed\n", what);
      std::exit(1);
    }
  }
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) {
    if (!once()) {
      std::fprintf(stderr, "fee-bench-floor: %s failed\n", what);
      std::exit(1);
    }
  }
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!Parse(argc, argv, a)) {
    std::fputs(
        "usage: fee-bench-floor --mysql host:port --user U --password P --database D\n"
        "                       --redis host:port --nats host:port [--iterations N]\n",
        stderr);
    return 2;
  }

  platform::sql::Options o;
  platform::sql::SplitHostPort(a.mysql, o.host, o.port);
  o.user = a.user;
  o.password = a.password;
  o.database = a.database;
  o.max_idle = 2;
  platform::sql::Pool pool(o);
  // Text protocol: one round trip. With a bound value: prepare and execute, two round trips.
  // The pool keeps prepared statements, so each call gets a text of its own: otherwise the pair
  // would be one execute, and half of it would undervalue the prepares counted on the server.
  auto text = [&] {
    auto r = pool.Query("SELECT 1");
    return !r.err && r.rows.size() == 1;
  };
  const double sql_text = MeanMicros("SELECT 1", a.iterations, text);
  // A kept prepared statement run again: one round trip (execute), as the run's writes and reads
  // of named columns go once their connection has prepared them.
  auto kept_on = [](platform::sql::Executor& e) {
    auto r = e.Query("SELECT ? AS v", {int64_t{1}});
    return !r.err && r.rows.size() == 1;
  };
  auto kept = [&] { return kept_on(pool); };
  const double sql_kept = MeanMicros("kept SELECT ?", a.iterations, kept);
  int64_t distinct = 0;
  const double sql_prepared = MeanMicros("SELECT ?", a.iterations, [&] {
    auto r = pool.Query("SELECT ? AS v" + std::to_string(++distinct), {int64_t{1}});
    return !r.err && r.rows.size() == 1;
  });
  // START TRANSACTION and COMMIT of nothing, as the charge opens and ends its transaction:
  // two text round trips.
  auto empty_tx = [&] {
    return !pool.Transaction([](platform::sql::Tx&) { return platform::sql::SqlError(); });
  };
  const double sql_empty_tx = MeanMicros("START TRANSACTION + COMMIT", a.iterations, empty_tx);

  // Two handles, as the mark and the company copy are on two in the run. The prefix is this
  // run's own: the marks of an earlier run (60 s) would make SET NX find its keys there.
  const std::string prefix =
      "bench_floor_" + std::to_string(getpid()) + "_" +
      std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  platform::cache::RedisCache cache, copies;
  for (auto* h : {&cache, &copies}) {
    if (platform::Error e = h->Open(platform::cache::ConfigText(
            h == &cache ? prefix : prefix + "_copy", a.redis, "0", ""))) {
      std::fprintf(stderr, "fee-bench-floor: redis: %s\n", e.message().c_str());
      return 1;
    }
  }
  // EXISTS of a missing key: the lightest command; SET .. EX .. NX of a fresh key: the
  // de-duplication mark the fan-out sets per administrator.
  const double redis =
      MeanMicros("redis EXISTS", a.iterations, [&] { return !cache.IsExist("missing"); });
  int64_t mark = 0;
  auto setnx = [&] {
    auto [set, err] =
        cache.PutIfAbsent("mark" + std::to_string(++mark), "1", std::chrono::seconds(60));
    return set && !err;
  };
  const double redis_setnx = MeanMicros("redis SET NX", a.iterations, setnx);
  // The copy refresh: SETEX of the company's copy.
  int64_t copy = 0;
  auto setex = [&] {
    return !copies.Put("c" + std::to_string(++copy), "{}", std::chrono::seconds(60));
  };
  const double redis_setex = MeanMicros("redis SETEX", a.iterations, setex);
  // The mark as the fan-out sends it: SET NX of a fresh key with the copy's GET on the other
  // handle sent along, one wait for the two answers.
  auto pair = [&] {
    platform::cache::GetAlong along{&copies, "c1", std::nullopt};
    auto [set, err] =
        cache.PutIfAbsent("mark" + std::to_string(++mark), "1", std::chrono::seconds(60), &along);
    return set && !err && along.value.has_value();
  };
  const double redis_pair = MeanMicros("redis SET NX + GET", a.iterations, pair);

  auto [nc, nerr] = platform::bus::Connection::Connect(a.nats);
  if (nerr) {
    std::fprintf(stderr, "fee-bench-floor: nats: %s\n", nerr.message().c_str());
    return 1;
  }
  struct NatsServer::Wx_MessageTemplate m;
  m.Openid = "oBenchFloor";
  m.Templateid = "bench";
  m.Parameter = "index?wid=0";
  m.Reqdata = "{}";
  const auto [payload, merr] = NatsServer::Marshal(m);
  if (merr) return 1;
  // A real request to the gateway stand-in, as the fan-out sends one per binding.
  auto request = [&] {
    auto [reply, err] = nc->Request("Wx_MessageTemplate", payload, std::chrono::seconds(3));
    return !err && !reply.empty();
  };
  const double nats = MeanMicros("nats request", a.iterations, request);

  // The floor's round trips of one charged company in the run's order, each as light as above:
  // START TRANSACTION, row lock, bill check, balance update, bill insert, the day's key (kept),
  // COMMIT, copy refresh (SETEX); per administrator (two, one binding each) its read (kept), the
  // mark with the copy's GET (pair), the request (NATS), the notice insert and the binding's
  // delivery row (kept); the warning insert and its key (kept), a transaction of their own.
  // Against the loops above, each server here waits idle while the others answer, as in the run.
  const double mixed_company = MeanMicros("company in the run's order", a.iterations / 10, [&] {
    bool ok = !pool.Transaction([&](platform::sql::Tx& tx) {
      bool all = true;
      for (int i = 0; i < 5 && all; ++i) all = kept_on(tx);
      return all ? platform::sql::SqlError() : platform::sql::SqlError("kept SELECT ? failed");
    });
    ok = ok && setex();
    for (int admin = 0; admin < 2; ++admin)
      ok = ok && kept() && pair() && request() && kept() && kept();
    return ok && !pool.Transaction([&](platform::sql::Tx& tx) {
      const bool both = kept_on(tx) && kept_on(tx);
      return both ? platform::sql::SqlError() : platform::sql::SqlError("kept SELECT ? failed");
    });
  });

  std::printf(
      "sql_text_us=%.2f\nsql_kept_us=%.2f\nsql_prepared_us=%.2f\nsql_empty_tx_us=%.2f\n"
      "redis_us=%.2f\nredis_setnx_us=%.2f\nredis_setex_us=%.2f\nredis_pair_us=%.2f\n"
      "nats_us=%.2f\nmixed_company_us=%.2f\n",
      sql_text, sql_kept, sql_prepared, sql_empty_tx, redis, redis_setnx, redis_setex, redis_pair,
      nats, mixed_company);
  return 0;
}
