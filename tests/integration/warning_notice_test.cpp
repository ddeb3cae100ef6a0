// The fan-out against the real MariaDB and Redis, a private nats-server and the real
// wx-gateway-sim, which prints every request it receives.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "WarningNotice/WarningNotice.h"
#include "conf/config.h"
#include "models/Account/Admin.h"
#include "models/Warning/Warning.h"
#include "platform/bus/connection.h"
#include "support/conf_env.h"
#include "support/expect_ok.h"
#include "support/log_capture.h"
#include "support/process.h"
#include "support/record_packages.h"
#include "support/seed_rows.h"
#include "support/test_env.h"

namespace {

// Shared by all tests of the binary; each test clears it in SetUp, so the log checks see only that
// test's records.
std::unique_ptr<testsupport::LogCapture> g_log;

// Matches a whole record, not a part of one, so the spacing in the expected texts counts.
bool HasLog(const std::string& text) {
  const auto logs = g_log->Texts();
  return std::find(logs.begin(), logs.end(), text) != logs.end();
}

// Update_Warning reports every update it makes with this record.
int UpdateRecords() {
  return static_cast<int>(g_log->Starting("Number of records updated in database:").size());
}

testsupport::TestDatabase* g_db = nullptr;
testsupport::PrivateNatsServer* g_nats = nullptr;

// Runs once around all tests. The private server and the database must exist before the conf
// values are pointed at them, and the record packages start last, on that database.
class NoticeEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    // POSIX offsets count westwards, so CST-8 means UTC+8. tzset makes the process take up the new
    // value before any local time is parsed or formatted.
    setenv("TZ", "CST-8", 1);
    tzset();
    testsupport::RequireServices();
    // A NATS server of our own: another test's gateway on the shared one would see our requests.
    g_nats = new testsupport::PrivateNatsServer();
    ASSERT_TRUE(g_nats->ready());
    g_db = new testsupport::TestDatabase();
    conf::AppName = "fee-alert";
    testsupport::PointConfAt(g_db->name(), 2, 4);
    conf::NatsServer_Url = g_nats->hostport();

    logs_dir_ = std::make_unique<testsupport::TempDir>();
    g_log = testsupport::StartRecordPackages(*g_db, logs_dir_->path());
  }
  void TearDown() override {
    delete g_db;
    delete g_nats;
  }

 private:
  std::unique_ptr<testsupport::TempDir> logs_dir_;
};

// Registered during static initialization, before the tests are run. GoogleTest owns the
// environment and deletes it, so this pointer must not be freed.
const testing::Environment* const kEnv = testing::AddGlobalTestEnvironment(new NoticeEnvironment());

// Each test seeds companies and administrators, calls WarningToUser, then compares the journal in
// T_Log, the requests the gateway printed and the captured log. Database and nats-server are
// shared between tests; ids, serial number and gateway process are new for each.
class WarningToUserTest : public testing::Test {
 protected:
  void SetUp() override {
    g_log->Clear();
    // Ids and serial numbers unique per test: the de-dup marks live on the shared Redis.
    static std::mt19937_64 rng(std::random_device{}());
    // Yields multiples of 1000 from 100000000 to 1099999000, which still fit a 32-bit int. Tests
    // add offsets below 1000, so two tests with different draws cannot share an id.
    base_ = 100000000 + static_cast<int64_t>(rng() % 1000000) * 1000;
    sn_ = testsupport::UniqueId("sn");
    // --print makes the gateway write every request to stdout, where Requests() picks it up.
    // Waiting for "ready" keeps the fan-out from starting ahead of it.
    gateway_ = std::make_unique<testsupport::ChildProcess>(std::vector<std::string>{
        testsupport::ToolPath("wx-gateway-sim"), "--server", g_nats->hostport(), "--print"});
    ASSERT_TRUE(gateway_->WaitStderr("ready", std::chrono::seconds(10)));
  }

  int64_t AddCompany(int64_t id, const std::string& name) {
    testsupport::InsertCompany(*g_db, id, name, "10", 1, "2024-01-01 08:00:00");
    return id;
  }
  // wx is the binding text: entries separated by '|', each an openid and a second part joined by
  // '/'. State 0 makes the administrator inactive.
  void AddAdmin(int64_t id, int64_t company, const std::string& name, const std::string& wx,
                int state = 1) {
    testsupport::InsertAdmin(*g_db, id, company, name, wx, state);
  }

  // Id stays unset, so nothing is stored for this warning. The values are repeated in the
  // expectations: T_id as wid=42 in Request(), name, remark and time in Json(), T_sn and T_tp in
  // the mark keys. Change them together.
  models::Warning NewWarning() {
    models::Warning w;
    w.T_tp = 1002;
    w.T_sn = sn_;
    w.T_D_name = "余额 9.5 元";
    w.T_id = 42;
    w.T_Remark = "请充值";
    w.T_Ut = *platform::DateTime::ParseLocal("2026-12-31 01:00:03");
    w.T_Msid = 77;
    return w;
  }
  // A stored warning, so that the fan-out writes its journal back.
  models::Warning StoredWarning() {
    models::Warning w = NewWarning();
    w.Id = models::Add_Warning(w).first;
    EXPECT_GT(w.Id, 0);
    return w;
  }
  std::string StoredLog(int64_t id) {
    return g_db->Scalar("SELECT t__log FROM warning WHERE ID = " + std::to_string(id));
  }

  // The requests the gateway printed so far, one JSON line each.
  std::vector<std::string> Requests() {
    // Reads until no line has come for 300 ms, so every call costs at least that long. Lines are
    // consumed: a second call returns only requests printed since the first.
    std::vector<std::string> out;
    while (auto line = gateway_->StdoutLine(std::chrono::milliseconds(300))) out.push_back(*line);
    return out;
  }
  // Builds the exact line the gateway prints. reqdata is itself JSON inside a JSON string, so its
  // quotes and backslashes are escaped: {"thing22" becomes {\"thing22\". Chinese text stays as raw
  // UTF-8.
  static std::string Request(const std::string& openid, const std::string& reqdata) {
    std::string escaped;
    for (char c : reqdata) {
      if (c == '"' || c == '\\') escaped.push_back('\\');
      escaped.push_back(c);
    }
    return "{\"Openid\":\"" + openid +
           "\",\"Templateid\":\"gnpERD6ilOQK6zvp1W_Pmae-to4wEqXmHrM0poN7IoY\","
           "\"Parameter\":\"index?wid=42\",\"Reqdata\":\"" +
           escaped + "\"}";
  }
  // The message data for NewWarning(); only the company name varies. Key order matters, because
  // the tests compare whole strings.
  static std::string Json(const std::string& company) {
    return R"({"thing22":{"value":")" + company +
           R"("},"thing38":{"value":"余额提醒"},"thing2":{"value":"余额 9.5 元"},)"
           R"("time4":{"value":"2026-12-31 01:00:03"},"thing5":{"value":"请充值"}})";
  }
  std::string Id(int64_t offset) const { return std::to_string(base_ + offset); }

  int64_t base_ = 0;
  std::string sn_;
  std::unique_ptr<testsupport::ChildProcess> gateway_;
};

TEST_F(WarningToUserTest, CompanyWithoutAdministratorsGetsOneLineAndNothingStored) {
  const int64_t company = AddCompany(base_, "无人公司");
  AddAdmin(base_ + 1, company, "停用", "o1/x", 0);  // inactive: not listed
  models::Warning w = StoredWarning();
  // Text already in the journal must survive: the fan-out appends to T_Log and does not replace
  // it.
  w.T_Log = "before\n";
  WarningNotice::WarningToUser(w, company);
  EXPECT_EQ(w.T_Log, "before\n！！！没有要通知的用户！！！\n");
  EXPECT_EQ(w.T_pid, company);
  EXPECT_EQ(StoredLog(w.Id), "");  // not updated although the warning has an Id
  EXPECT_EQ(UpdateRecords(), 0);
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(HasLog("==>WarningToUserId   [Msid 77   T_pid: " + std::to_string(company) + "]"));
}

TEST_F(WarningToUserTest, AdministratorsInListOrderWithJournalStored) {
  const int64_t company = AddCompany(base_, "北京冷链");
  // Inserted in ascending order on purpose: the expected list starts with 12, so it follows the
  // query's order and not the order of insertion.
  AddAdmin(base_ + 7, company, "七号", "o7/x");
  AddAdmin(base_ + 12, company, "十二号", "o12/x");
  models::Warning w = StoredWarning();
  WarningNotice::WarningToUser(w, company);
  EXPECT_EQ(w.T_Log, "通知 用户ID列表 -> [" + Id(12) + "|" + Id(7) + "|]\n" + "通知-> [" + Id(12) +
                         "|十二号]\n->发送成功\n" + "通知-> [" + Id(7) + "|七号]\n->发送成功\n");
  EXPECT_EQ(StoredLog(w.Id), w.T_Log);
  // One update for the whole fan-out, not one per administrator.
  EXPECT_EQ(UpdateRecords(), 1);
  EXPECT_EQ(Requests(), (std::vector<std::string>{Request("o12", Json("北京冷链")),
                                                  Request("o7", Json("北京冷链"))}));
  EXPECT_TRUE(HasLog("==> WarningToAdminId  T_Admin_id: [" + Id(12) + "]"));
  EXPECT_TRUE(HasLog("==> WarningToAdminId  通知内容： [" + Json("北京冷链") + "]"));
}

TEST_F(WarningToUserTest, SecondCallWithin30MinutesSkipsNotifiedAdministrators) {
  const int64_t company = AddCompany(base_, "北京冷链");
  AddAdmin(base_ + 12, company, "十二号", "o12/x");
  models::Warning first = NewWarning();
  WarningNotice::WarningToUser(first, company);
  // Also drains the first request, so the check at the end sees only what the second call sent.
  ASSERT_EQ(Requests().size(), 1u);

  AddAdmin(base_ + 7, company, "七号", "o7/x");
  // Same serial number and type as the first warning, so administrator 12 meets its own mark.
  // Administrator 7 was added in between and has none, which shows that marks are kept per
  // administrator.
  models::Warning second = NewWarning();
  WarningNotice::WarningToUser(second, company);
  EXPECT_EQ(second.T_Log, "通知 用户ID列表 -> [" + Id(12) + "|" + Id(7) + "|]\n" + "通知-> [" +
                              Id(12) + "|十二号]\n" + "-> 十二号[" + Id(12) +
                              "]相同报警(30分钟内),跳过该用户通知\n" + "通知-> [" + Id(7) +
                              "|七号]\n->发送成功\n");
  EXPECT_EQ(Requests(), std::vector<std::string>{Request("o7", Json("北京冷链"))});
}

TEST_F(WarningToUserTest, ShortBindingTextSendsNothingButSetsTheMark) {
  const int64_t company = AddCompany(base_, "北京冷链");
  // "o/x" is three bytes and is not sent, although it has the openid/second-part form; the
  // four-byte "o1/x" used in other tests is.
  AddAdmin(base_ + 2, company, "三字节", "o/x");
  AddAdmin(base_ + 1, company, "空", "");
  models::Warning w = NewWarning();
  WarningNotice::WarningToUser(w, company);
  // Each administrator gets its heading line but no result line, since no send was attempted.
  EXPECT_EQ(w.T_Log, "通知 用户ID列表 -> [" + Id(2) + "|" + Id(1) + "|]\n" + "通知-> [" + Id(2) +
                         "|三字节]\n" + "通知-> [" + Id(1) + "|空]\n");
  EXPECT_TRUE(Requests().empty());
  for (int64_t offset : {2, 1}) {
    // The mark's key is 'A' and the administrator id, the serial number and the warning type,
    // joined by '|'. The call returns false when the mark is already there.
    const std::string key = "A" + Id(offset) + "|" + sn_ + "|1002";
    EXPECT_FALSE(models::Redis_WarningToAdmin_Num(key)) << key;
  }
}

TEST_F(WarningToUserTest, EveryValidBindingInOrderWithTheSameData) {
  // No company row: the name falls back to the platform's.
  const int64_t company = base_;
  // Splits into "/x", "o1/a", "a/b/c", "o2/b", "plain" and an empty entry after the last '|'. Only
  // entries with exactly two parts and a non-empty first one are sent, which leaves o1 and o2.
  AddAdmin(base_ + 3, company, "多绑定", "/x|o1/a|a/b/c|o2/b|plain|");
  models::Warning w = NewWarning();
  WarningNotice::WarningToUser(w, company);
  EXPECT_EQ(Requests(), (std::vector<std::string>{Request("o1", Json("冷链系统")),
                                                  Request("o2", Json("冷链系统"))}));
  // One heading for the administrator, then one result line per binding that was sent.
  EXPECT_EQ(w.T_Log, "通知 用户ID列表 -> [" + Id(3) + "|]\n通知-> [" + Id(3) +
                         "|多绑定]\n->发送成功\n->发送成功\n");
  const std::string bad = "==> WarningToAdminId  推送 T_Notice_wx: [";
  // Spelled out in full because this record has three spaces after WarningToAdminId, where the
  // prefix in bad has two.
  EXPECT_TRUE(HasLog("==> WarningToAdminId   推送 T_Notice_wx: [/x  len(v_b_l[0]) == 0]"));
  EXPECT_TRUE(HasLog(bad + "a/b/c  len(v_b_l) != 2]"));
  EXPECT_TRUE(HasLog(bad + "plain  len(v_b_l) != 2]"));
  EXPECT_TRUE(HasLog(bad + "  len(v_b_l) != 2]"));
}

TEST_F(WarningToUserTest, AdministratorGoneBeforeItsTurnIsJournaledAndTheOthersServed) {
  const int64_t company = AddCompany(base_, "北京冷链");
  AddAdmin(base_ + 12, company, "十二号", "o12/x");
  AddAdmin(base_ + 7, company, "七号", "o7/x");
  AddAdmin(base_ + 5, company, "五号", "o5/x");
  // A gateway of our own that deactivates administrator 7 while serving the first request,
  // after the list was read and before 7 itself is read.
  gateway_.reset();
  auto [c, err] = platform::bus::Connection::Connect(g_nats->hostport());
  ASSERT_OK(err);
  const std::string gone = Id(7);
  // Atomic because the handler may run on another thread than the test. It is declared before the
  // subscription, whose handler refers to it and to gone.
  std::atomic<int> served{0};
  auto [sub, sub_err] = c->Subscribe("Wx_MessageTemplate", [&](const platform::bus::Message& m) {
    // The update finishes before the reply is published. The fan-out is still waiting for that
    // reply, so it cannot have read administrator 7 yet, and the test needs no sleep.
    if (++served == 1) g_db->Exec("UPDATE admin SET t__state = 0 WHERE ID = " + gone);
    (void)c->Publish(m.reply, "发送成功");
  });
  ASSERT_OK(sub_err);
  // Returns once the server has processed the subscription, so the first request cannot arrive
  // before there is a subscriber.
  ASSERT_FALSE(c->Flush(std::chrono::seconds(2)));

  models::Warning w = NewWarning();
  WarningNotice::WarningToUser(w, company);
  EXPECT_EQ(w.T_Log, "通知 用户ID列表 -> [" + Id(12) + "|" + Id(7) + "|" + Id(5) + "|]\n" +
                         "通知-> [" + Id(12) + "|十二号]\n->发送成功\n" + "没找到 T_Admin_id:-> " +
                         Id(7) + "\n" + "通知-> [" + Id(5) + "|五号]\n->发送成功\n");
  // Administrators 12 and 5 were served; 7 caused no request.
  EXPECT_EQ(served, 2);
  EXPECT_EQ(g_log->Starting("==> WarningToAdminId  没找到 T_Admin_id: [").size(), 1u);
}

// The list may be older than the rows (a run's snapshot): an administrator that left the company
// or was deactivated since is journaled as not found, gets no request and no mark.
TEST_F(WarningToUserTest, AdministratorNoLongerOfTheCompanyIsNotNotified) {
  const int64_t company = AddCompany(base_, "北京冷链");
  const int64_t other = AddCompany(base_ + 100, "上海冷链");
  AddAdmin(base_ + 12, company, "十二号", "o12/x");
  AddAdmin(base_ + 7, other, "七号", "o7/x");       // moved to another company
  AddAdmin(base_ + 5, company, "五号", "o5/x", 0);  // deactivated
  AddAdmin(base_ + 3, 0, "三号", "o3/x");           // belongs to no company
  // Ignores the company id and returns a fixed list, playing the part of a snapshot that no longer
  // matches the rows.
  const WarningNotice::AdminIdSource snapshot = [&](int64_t) {
    return std::vector<int64_t>{base_ + 12, base_ + 7, base_ + 5, base_ + 3};
  };
  models::Warning w = NewWarning();
  WarningNotice::WarningToUser(w, company, snapshot);
  EXPECT_EQ(w.T_Log, "通知 用户ID列表 -> [" + Id(12) + "|" + Id(7) + "|" + Id(5) + "|" + Id(3) +
                         "|]\n" + "通知-> [" + Id(12) + "|十二号]\n->发送成功\n" +
                         "没找到 T_Admin_id:-> " + Id(7) + "\n" + "没找到 T_Admin_id:-> " + Id(5) +
                         "\n" + "没找到 T_Admin_id:-> " + Id(3) + "\n");
  EXPECT_EQ(Requests(), std::vector<std::string>{Request("o12", Json("北京冷链"))});
  EXPECT_EQ(g_log->Starting("==> WarningToAdminId  没找到 T_Admin_id: [").size(), 3u);
  // True means no mark was there. Had a mark been set for a skipped administrator, a later warning
  // could wrongly pass over them for 30 minutes.
  for (int64_t offset : {7, 3}) {
    const std::string key = "A" + Id(offset) + "|" + sn_ + "|1002";
    EXPECT_TRUE(models::Redis_WarningToAdmin_Num(key)) << key;  // was not set
  }
}

// A given source replaces the company's query: its list is journaled and served in its order,
// and every administrator on it is still read and checked active on its own.
TEST_F(WarningToUserTest, GivenAdministratorSourceReplacesTheQuery) {
  const int64_t company = AddCompany(base_, "北京冷链");
  AddAdmin(base_ + 12, company, "十二号", "o12/x");
  AddAdmin(base_ + 7, company, "七号", "o7/x", 0);
  AddAdmin(base_ + 5, company, "五号", "o5/x");
  std::vector<int64_t> asked;
  const WarningNotice::AdminIdSource source = [&](int64_t pid) {
    // Records each call, so the check below proves that the source was asked exactly once, with
    // the company's id.
    asked.push_back(pid);
    return std::vector<int64_t>{base_ + 5, base_ + 7};  // not the query's order, 12 left out
  };
  models::Warning w = StoredWarning();
  WarningNotice::WarningToUser(w, company, source);
  EXPECT_EQ(asked, std::vector<int64_t>{company});
  // Administrator 12 is active but not on the source's list, so it appears in neither the journal
  // nor the requests.
  EXPECT_EQ(w.T_Log, "通知 用户ID列表 -> [" + Id(5) + "|" + Id(7) + "|]\n" + "通知-> [" + Id(5) +
                         "|五号]\n->发送成功\n" + "没找到 T_Admin_id:-> " + Id(7) + "\n");
  EXPECT_EQ(StoredLog(w.Id), w.T_Log);
  EXPECT_EQ(Requests(), std::vector<std::string>{Request("o5", Json("北京冷链"))});

  // An empty list from the source is a company without administrators, not a cue to query.
  models::Warning none = NewWarning();
  // A new serial number keeps marks left by the first call out of play: the empty list alone must
  // explain why nothing is sent.
  none.T_sn = testsupport::UniqueId("sn");
  WarningNotice::WarningToUser(none, company, [](int64_t) { return std::vector<int64_t>{}; });
  EXPECT_EQ(none.T_Log, "！！！没有要通知的用户！！！\n");
  EXPECT_TRUE(Requests().empty());
}

}  // namespace
