/*
 * Tests the limits record and the option setters of the file and SQL stores. The limits tests fill
 * a StoreLimits by hand, run Build where inheritance matters, and compare error texts, completed
 * entries, report lines or JSON. The option tests apply setter objects to an options struct and
 * check both the error and the fields left behind. Each test builds its own records, so they share
 * no mutable state and can run in any order.
 */
#include "broker/server/divo/stores/limits.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "broker/server/divo/stores/options.h"

namespace torvan::broker::server::divo::stores {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Starts from zeros, so the fields the callback leaves alone ask to inherit when Build runs.
ChannelLimitsPtr entry(std::function<void(ChannelLimits&)> f) {
  auto cl = std::make_shared<ChannelLimits>();
  f(*cl);
  return cl;
}

TEST(StoreLimits, BuildRejectsNegativeGlobals) {
  struct Case {
    std::function<void(StoreLimits&)> set;
    const char* want;
  };
  const Case cases[] = {
      {[](StoreLimits& l) { l.MaxChannels = -1; }, "max channels limit cannot be negative (-1)"},
      {[](StoreLimits& l) { l.MaxSubscriptions = -2; }, "max subscriptions limit cannot be negative (-2)"},
      {[](StoreLimits& l) { l.MaxMsgs = -3; }, "max messages limit cannot be negative (-3)"},
      {[](StoreLimits& l) { l.MaxBytes = -4; }, "max bytes limit cannot be negative (-4)"},
      {[](StoreLimits& l) { l.MaxAge = -1s; }, "max age limit cannot be negative (-1s)"},
      {[](StoreLimits& l) { l.MaxInactivity = -1500ms; }, "max inactivity limit cannot be negative (-1.5s)"},
      // The first failing check wins.
      {[](StoreLimits& l) {
         l.MaxAge = -1s;
         l.MaxMsgs = -1;
       },
       "max messages limit cannot be negative (-1)"},
  };
  for (const Case& c : cases) {
    StoreLimits l = DefaultStoreLimits().Clone();
    c.set(l);
    EXPECT_EQ(l.Build().Text(), c.want);
  }
}

TEST(StoreLimits, BuildChecksNamesAndChannelCountBeforeChangingAnything) {
  for (const char* bad : {"foo..bar", ".foo", "foo.", "foo/bar", "foo*", "foo.>.bar"}) {
    StoreLimits l;
    l.AddPerChannel("ok", entry([](ChannelLimits& c) { c.MaxMsgs = -1; }));
    l.AddPerChannel(bad, entry([](ChannelLimits&) {}));
    EXPECT_EQ(l.Build().Text(), "invalid channel name \"" + std::string(bad) + "\"");
    // Inheritance would have turned this -1 into 0, so the old value shows that Build stopped
    // before that step.
    EXPECT_EQ(l.PerChannel["ok"]->MaxMsgs, -1);  // untouched
  }
  StoreLimits l;
  l.MaxChannels = 2;
  for (const char* n : {"a", "b", "c"}) l.AddPerChannel(n, entry([](ChannelLimits&) {}));
  EXPECT_EQ(l.Build().Text(), "too many channels defined (3). The max channels limit is set to 2");
  // Leaves a and b, exactly the maximum of 2; the three wildcards added next must not push the
  // count over it.
  l.PerChannel.erase("c");
  for (const char* n : {"x.*", "y.>", ">"}) l.AddPerChannel(n, entry([](ChannelLimits&) {}));
  EXPECT_FALSE(l.Build());  // wildcard entries are not counted
}

TEST(StoreLimits, InheritanceAlongWildcardsAndNonIdempotence) {
  StoreLimits l;
  l.MaxMsgs = 1000;
  l.MaxSubscriptions = 7;
  l.AddPerChannel("foo.*", entry([](ChannelLimits& c) { c.MaxBytes = 500; }));
  // The -1 asks for unlimited messages; bytes and subscriptions stay 0 and come from foo.*, which
  // itself took the 7 subscriptions from the global values.
  l.AddPerChannel("foo.bar", entry([](ChannelLimits& c) { c.MaxMsgs = -1; }));
  ASSERT_FALSE(l.Build());
  const ChannelLimits& star = *l.PerChannel["foo.*"];
  const ChannelLimits& bar = *l.PerChannel["foo.bar"];
  EXPECT_EQ(star.MaxMsgs, 1000);
  EXPECT_EQ(star.MaxBytes, 500);
  EXPECT_EQ(bar.MaxMsgs, 0);  // unlimited
  EXPECT_EQ(bar.MaxBytes, 500);
  EXPECT_EQ(bar.MaxSubscriptions, 7);
  // Building again treats the 0 of "unlimited" as "inherit".
  ASSERT_FALSE(l.Build());
  // The first Build left 0 here, which the second reads as inherit and fills with the 1000 of
  // foo.*.
  EXPECT_EQ(l.PerChannel["foo.bar"]->MaxMsgs, 1000);

  StoreLimits chain;
  chain.AddPerChannel(">", entry([](ChannelLimits& c) { c.MaxAge = 1h; }));
  // An entry without values of its own must still pass the hour on: it takes it from ">" first and
  // then hands it to foo.bar.
  chain.AddPerChannel("foo.>", entry([](ChannelLimits&) {}));
  chain.AddPerChannel("foo.bar", entry([](ChannelLimits&) {}));
  ASSERT_FALSE(chain.Build());
  EXPECT_EQ(chain.PerChannel["foo.bar"]->MaxAge, 1h);
  EXPECT_EQ(chain.PerChannel["foo.>"]->MaxAge, 1h);
}

TEST(StoreLimits, CloneIsDeepAndAddPerChannelKeepsTheRecord) {
  StoreLimits l;
  auto cl = entry([](ChannelLimits& c) { c.MaxMsgs = 3; });
  l.AddPerChannel("a", cl);
  EXPECT_EQ(l.PerChannel["a"], cl);
  StoreLimits c = l.Clone();
  // Writes through the clone's pointer; the original would read 4 if the entry were shared.
  c.PerChannel["a"]->MaxMsgs = 4;
  EXPECT_EQ(cl->MaxMsgs, 3);
  EXPECT_TRUE(StoreLimits().ClonePerChannelMap().empty());
}

// Each value equals its default and so carries the star. 1024000000 bytes divided by 1048576 is
// 976.5625, shown as 976.56 MB. The extra parentheses keep the macro from splitting its arguments
// at the commas in the braces.
TEST(StoreLimits, PrintOfTheDefaults) {
  EXPECT_EQ(DefaultStoreLimits().Print(), (Lines{
                                               "---------- Store Limits ----------",
                                               "Channels:                  100 *",
                                               "--------- Channels Limits --------",
                                               "  Subscriptions:          1000 *",
                                               "  Messages     :       1000000 *",
                                               "  Bytes        :     976.56 MB *",
                                               "  Age          :     unlimited *",
                                               "  Inactivity   :     unlimited *",
                                               "----------------------------------",
                                           }));
}

TEST(StoreLimits, PrintOfChannelEntries) {
  StoreLimits l = DefaultStoreLimits().Clone();
  l.MaxChannels = 0;
  l.MaxAge = 90s;
  // Differs from the global 90s and gets a line; foo.bar inherits the same hour from this entry,
  // so its age is left out.
  l.AddPerChannel(">", entry([](ChannelLimits& c) { c.MaxAge = 1h; }));
  // Two tokens make two levels, which puts three spaces before each arrow; foo.bar and same sit
  // one step below ">" and are indented by one.
  l.AddPerChannel("foo.bar", entry([](ChannelLimits& c) { c.MaxMsgs = 5; }));
  l.AddPerChannel("same", entry([](ChannelLimits&) {}));  // all inherited: name line only
  ASSERT_FALSE(l.Build());
  EXPECT_EQ(l.Print(), (Lines{
                           "---------- Store Limits ----------",
                           "Channels:            unlimited",
                           "--------- Channels Limits --------",
                           "  Subscriptions:          1000 *",
                           "  Messages     :       1000000 *",
                           "  Bytes        :     976.56 MB *",
                           "  Age          :         1m30s",
                           "  Inactivity   :     unlimited *",
                           "-------- List of Channels --------",
                           ">",
                           "   |-> Age                  1h0m0s",
                           " foo.bar",
                           "   |-> Messages                  5",
                           " same",
                           "----------------------------------",
                       }));

  // A long name widens the report.
  StoreLimits wide = DefaultStoreLimits().Clone();
  // The name has 38 characters, more than the minimum of 34, so the rules grow to 38 and the title
  // gets (38 - 18) / 2 = 10 dashes on each side.
  wide.AddPerChannel("averyveryverylongchannelnamethatiswide", entry([](ChannelLimits& c) {
                       c.MaxMsgs = 7;
                       c.MaxBytes = 1024;
                     }));
  ASSERT_FALSE(wide.Build());
  Lines got = wide.Print();
  Lines tail(got.end() - 5, got.end());
  EXPECT_EQ(tail, (Lines{
                      "---------- List of Channels ----------",
                      "averyveryverylongchannelnamethatiswide",
                      "  |-> Messages                  7",
                      "  |-> Bytes               1.00 KB",
                      "--------------------------------------",
                  }));
}

TEST(StoreLimits, JSONForm) {
  StoreLimits l;
  l.MaxChannels = 1;
  // Durations are written in nanoseconds, so 2s becomes 2000000000.
  l.MaxAge = 2s;
  EXPECT_EQ(l.ToJSON(),
            R"({"max_channels":1,"max_msgs":0,"max_bytes":0,"max_age":2000000000,"max_subscriptions":0,)"
            R"("max_inactivity":0})");
  // Build is not called here, so the entry shows its raw max_age of 0 instead of the global 2s.
  l.AddPerChannel("a", entry([](ChannelLimits& c) { c.MaxMsgs = 3; }));
  EXPECT_NE(l.ToJSON().find(
                R"("channels":{"a":{"max_msgs":3,"max_bytes":0,"max_age":0,"max_subscriptions":0,"max_inactivity":0}})"),
            std::string::npos)
      << l.ToJSON();
}

TEST(FileStoreOptions, OptionChecks) {
  struct Case {
    FileStoreOption opt;
    const char* err;  // nullptr: accepted
  };
  // 4294967296 is one more than 32 bits hold, so it and 4294967295 pin the upper bound of the
  // polynomial. A 0 is accepted for the buffer size and the compact file size but refused where
  // the minimum is 1. The slice script is given as a bare path and accepted without having been
  // created.
  const Case cases[] = {
      {CRCPolynomial(0), "crc polynomial should be between 1 and 4294967295"},
      {CRCPolynomial(4294967296), "crc polynomial should be between 1 and 4294967295"},
      {CRCPolynomial(1), nullptr},
      {CRCPolynomial(4294967295), nullptr},
      {BufferSize(0), nullptr},
      {BufferSize(-1), "buffer size value must be a positive number"},
      {ReadBufferSize(-1), "read buffer size value must be a positive number"},
      {CompactInterval(0), "compact interval value must at least be 1 seconds"},
      {CompactFragmentation(0), "compact fragmentation value must at least be 1"},
      {CompactMinFileSize(-1), "compact minimum file size value must be a positive number"},
      {CompactMinFileSize(0), nullptr},
      {SliceConfig(0, 0, -1s, "x"), "slice max values must be positive numbers"},
      {SliceConfig(-1, 0, 0s, ""), "slice max values must be positive numbers"},
      {SliceConfig(1, 2, 3s, "/no/such/script"), nullptr},
      {FileDescriptorsLimit(-1), "file descriptor limit must be a positive number"},
      {ParallelRecovery(0), "parallel recovery value must be at least 1"},
      {AutoSync(-1s), nullptr},
  };
  for (const Case& c : cases) {
    FileStoreOptions o = DefaultFileStoreOptions();
    base::Error err = c.opt(o);
    if (c.err) {
      EXPECT_EQ(err.Text(), c.err);
      EXPECT_EQ(o, DefaultFileStoreOptions()) << c.err;  // the field is left as it was
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
  FileStoreOptions o;
  // Different values per argument would expose two swapped fields.
  ASSERT_FALSE(SliceConfig(1, 2, 3s, "/s")(o));
  EXPECT_EQ(o.SliceMaxMsgs, 1);
  EXPECT_EQ(o.SliceMaxBytes, 2);
  EXPECT_EQ(o.SliceMaxAge, 3s);
  EXPECT_EQ(o.SliceArchiveScript, "/s");
}

TEST(FileStoreOptions, DefaultsAndAllOptions) {
  const FileStoreOptions& d = DefaultFileStoreOptions();
  EXPECT_EQ(d.BufferSize, 2097152);
  EXPECT_EQ(d.CRCPolynomial, 3988292384);
  EXPECT_EQ(d.SliceMaxBytes, 67108864);
  EXPECT_EQ(d.AutoSync, 60s);
  EXPECT_TRUE(d.CompactEnabled && d.DoCRC && d.DoSync && !d.TruncateUnexpectedEOF);

  // The flags, the buffer size and the sync interval are moved off their defaults, so one that
  // AllOptions skipped would show up in the comparison.
  FileStoreOptions want = d;
  want.BufferSize = 10;
  want.CompactEnabled = false;
  want.DoCRC = false;
  want.DoSync = false;
  want.TruncateUnexpectedEOF = true;
  want.ReadBufferSize = 20;
  want.AutoSync = 0s;
  FileStoreOptions got;
  ASSERT_FALSE(AllOptions(want)(got));
  EXPECT_EQ(got, want);

  // Stops at the first failure: fields before it are set, the rest and the
  // four flags are not.
  FileStoreOptions bad = want;
  // The buffer size is applied before the polynomial and the read buffer size after it, which
  // makes the two fields mark where the copying stopped.
  bad.CRCPolynomial = 0;
  FileStoreOptions partial;
  EXPECT_EQ(AllOptions(bad)(partial).Text(), "crc polynomial should be between 1 and 4294967295");
  EXPECT_EQ(partial.BufferSize, 10);
  EXPECT_EQ(partial.ReadBufferSize, d.ReadBufferSize);
  EXPECT_TRUE(partial.DoCRC);
}

TEST(SQLStoreOptions, AllOptionsCopiesThreeFieldsAndNeverFails) {
  // The two strings do not reach the result, while -7 and -1 arrive unchanged: these values pass
  // without a range check.
  SQLStoreOptions in{"postgres", "dsn", true, -7, -1};
  SQLStoreOptions o;
  EXPECT_FALSE(SQLAllOptions(in)(o));
  EXPECT_EQ(o, (SQLStoreOptions{"", "", true, -7, -1}));
}

}  // namespace
}  // namespace torvan::broker::server::divo::stores
