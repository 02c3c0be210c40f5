#include "broker/server/divo/stores/sqldb/sqldb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "base/go.h"

#include "broker/server/divo/stores/sqlstmts.h"
#include "broker/server/divo/stores/sqlstore_testutil.h"

namespace torvan::broker::server::divo::stores {
namespace {

using sqltest::Servers;
using sqltest::TestDB;

class SQLDBTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    db = &Servers::Get(GetParam());
    if (!db->skip.empty()) GTEST_SKIP() << db->skip;
    db->Reset();
  }
  sqldb::DBPtr open() {
    auto h = sqldb::DB::Open(db->driver == "postgres" ? "libpq" : db->driver, db->source);
    EXPECT_TRUE(h) << h.error().Text();
    return h ? *h : nullptr;
  }
  TestDB* db = nullptr;
};

TEST_P(SQLDBTest, EveryStatementPrepares) {
  auto h = open();
  ASSERT_TRUE(h);
  ASSERT_FALSE(h->Ping());
  auto t = SQLStatements(db->driver);
  for (size_t i = 0; i < t.size(); i++) {
    auto st = h->Prepare(t[i]);
    EXPECT_TRUE(st) << i << ": " << t[i] << ": " << st.error().Text();
  }
  EXPECT_FALSE(h->Prepare("SELECT nothing FROM NoSuchTable"));
}

// Parameters of every kind go in and come back; null bytes read as empty;
// no row is a distinct outcome; rows affected are counted.
TEST_P(SQLDBTest, ValuesRowsAndTransactions) {
  auto h = open();
  ASSERT_TRUE(h);
  auto t = SQLStatements(db->driver);
  auto ins = h->Prepare(t[27]).value();   // SubsPending with pending/acks
  auto sel = h->Prepare(t[38]).value();
  std::string bin("\0\x01\xff'\"\\x", 7);
  ASSERT_EQ(h->Exec(*ins, {uint64_t{7}, uint64_t{2}, uint64_t{1} << 40, sqldb::Bytes{bin}, sqldb::Null{}}).value(), 1);
  ASSERT_EQ(h->Exec(*ins, {uint64_t{7}, uint64_t{1}, uint64_t{3}, sqldb::Null{}, sqldb::Bytes{"[1,2]"}}).value(), 1);
  auto rows = h->Query(*sel, {uint64_t{7}}).value();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][0].Uint(), 1u) << "ordered by row";
  EXPECT_EQ(rows[0][2].Uint(), 3u);
  EXPECT_TRUE(rows[0][3].null);
  EXPECT_EQ(rows[0][3].Str(), "");
  EXPECT_EQ(rows[0][4].Str(), "[1,2]");
  EXPECT_EQ(rows[1][2].Uint(), uint64_t{1} << 40);
  EXPECT_EQ(rows[1][3].Str(), bin);
  EXPECT_EQ(h->QueryRow(*sel, {uint64_t{8}}).error(), sqldb::NoRowsError);
  auto del = h->Prepare(t[24]).value();
  // A rolled back transaction leaves nothing; a committed one stays.
  {
    auto tx = h->Begin().value();
    EXPECT_EQ(tx->Exec(*del, {uint64_t{7}}).value(), 2);
    ASSERT_FALSE(tx->Rollback());
  }
  EXPECT_EQ(h->Query(*sel, {uint64_t{7}})->size(), 2u);
  {
    auto tx = h->Begin().value();
    EXPECT_EQ(tx->Exec(*del, {uint64_t{7}}).value(), 2);
    ASSERT_FALSE(tx->Commit());
    EXPECT_TRUE(tx->Commit()) << "a finished transaction refuses";
  }
  EXPECT_EQ(h->Query(*sel, {uint64_t{7}})->size(), 0u);
  // Text with quotes is a value, never SQL.
  auto cli = h->Prepare(t[6]).value();
  std::string evil = "x'); DROP TABLE Clients; --";
  ASSERT_EQ(h->Exec(*cli, {sqldb::Text{evil}, sqldb::Text{"inbox"}, sqldb::Bytes{""}}).value(), 1);
  auto all = h->Query(*h->Prepare(t[31]).value()).value();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0][0].Str(), evil);
  EXPECT_EQ(db->Client("SELECT COUNT(*) FROM Clients;"), "1\n");
  h->Close();
  EXPECT_FALSE(h->Exec(*del, {uint64_t{7}})) << "a closed pool refuses";
}

// The pool stays within its bound while many tasks use it at once.
TEST_P(SQLDBTest, PoolBound) {
  auto h = open();
  ASSERT_TRUE(h);
  h->SetMaxOpenConns(2);
  auto st = h->Prepare(SQLStatements(db->driver)[41]).value();
  base::WaitGroup wg;
  std::atomic<int> fails{0};
  for (int i = 0; i < 16; i++) {
    wg.Add(1);
    base::Go([&] {
      for (int j = 0; j < 20; j++)
        if (!h->QueryRow(*st, {int64_t{1}})) fails++;
      wg.Done();
    });
  }
  wg.Wait();
  EXPECT_EQ(fails.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Servers, SQLDBTest, ::testing::ValuesIn(sqltest::kKinds),
                         [](const auto& i) { return i.param; });

// On MariaDB the user-variable form of statement 44 and the window form
// agree on random tables.
TEST(SQLStmt44, UserVariablesAgreeWithWindow) {
  auto& db = Servers::Get("mysql");
  if (!db.skip.empty()) GTEST_SKIP() << db.skip;
  db.Reset();
  auto h = sqldb::DB::Open("mysql", db.source).value();
  auto vars = h->Prepare(kSQLStmt44UserVars).value();
  auto win = h->Prepare(kSQLStmt44Window).value();
  auto ins = h->Prepare(SQLStatements("mysql")[9]).value();
  std::mt19937 rng(42);
  int agreed = 0, total = 0;
  for (int table = 0; table < 12; table++) {
    int64_t id = table + 1;
    int n = 1 + static_cast<int>(rng() % 30);
    for (int s = 1; s <= n; s++)
      ASSERT_TRUE(h->Exec(*ins, {id, uint64_t(s), int64_t{0}, int64_t(1 + rng() % 100), sqldb::Bytes{"x"}}));
    for (int q = 0; q < 20; q++) {
      int64_t limit = static_cast<int64_t>(rng() % 1500);
      auto a = h->QueryRow(*vars, {id, limit}).value()[0].Uint();
      auto b = h->QueryRow(*win, {id, limit}).value()[0].Uint();
      total++;
      if (a == b) agreed++;
      EXPECT_EQ(a, b) << "table " << id << " limit " << limit;
    }
  }
  EXPECT_EQ(agreed, total);
}

}  // namespace
}  // namespace torvan::broker::server::divo::stores
