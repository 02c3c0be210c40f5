/*
 * Exercises the configuration record from its key list through loading, validation, the command
 * line and the JSON form. The expected keys stand in kTable, which is compared entry by entry with
 * AllKeys() and with the reference document, so a new key has to appear in all three places.
 * Loading tests go through Load(), which gives LoadConfig a scratch Dir, a map in place of the
 * environment and a fixed host name, and returns the outcome with the diagnostic lines. Validation
 * tests start from a fresh default record, change it and compare the error text. The accessor test
 * needs a process in which the shared record has not been loaded yet.
 */
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "config/config.h"
#include "config/limits.h"
#include "config/store.h"

namespace torvan::config {
namespace {

namespace fs = std::filesystem;

// The value of a key in a record as text (lists joined with ",").
std::string ValueText(Config& c, const KeyDef& k) {
  // The accessor returns an untyped pointer into c, and k.type is the one thing that says how to
  // read it. A KeyDef whose type does not match its field would make the casts below read the
  // wrong kind of object.
  void* f = k.field(c);
  switch (k.type) {
    case KeyType::kBool: return *static_cast<bool*>(f) ? "true" : "false";
    case KeyType::kInt64: return std::to_string(*static_cast<int64_t*>(f));
    // The Queue fields are 32 bits wide, so they have their own case: read as int64_t, one would
    // take in the bytes of its neighbour.
    case KeyType::kInt32: return std::to_string(*static_cast<int32_t*>(f));
    case KeyType::kString: return *static_cast<std::string*>(f);
    case KeyType::kList: {
      std::string out;
      // The comma depends on the text gathered so far, not on the position: {"GET", "POST"} gives
      // "GET,POST", while an empty first entry leaves no comma behind it.
      for (auto& s : *static_cast<std::vector<std::string>*>(f)) out += (out.empty() ? "" : ",") + s;
      return out;
    }
  }
  // Reached only when k.type holds none of the enumerators, since each case above returns.
  return "";
}

// Finds a key by its exact path, case included. It throws instead of returning a null pointer, so
// a kTable row without a matching key fails the test with the path in the message.
const KeyDef& Key(std::string_view path) {
  for (const auto& k : AllKeys())
    if (path == k.path) return k;
  throw std::runtime_error("no key " + std::string(path));
}

// Every key: its variable (empty: none) and its default as text.
struct Row {
  const char* key;
  const char* var;
  // nullptr marks a default that changes from run to run and so cannot be written down; "" is a
  // real default, the empty text.
  const char* def;
};
// Rows must stand in the order of AllKeys(), because EveryKeyDefaultAndVariable pairs the two by
// index. The "" of Host is not compared there, as the loader puts the host name in its place.
const Row kTable[] = {
    {"Host", "HOST", ""},
    {"ConfigData", "", ""},
    {"Api.Enable", "API_ENABLE", "true"},
    {"Api.Port", "API_PORT", "8080"},
    {"Api.MetricsPort", "API_METRICS_PORT", "36742"},
    {"Log.Level", "LOG_LEVEL", "2"},
    {"Log.FileEnable", "LOG_FILE_ENABLE", "false"},
    {"Log.FilePath", "LOG_FILE_PATH", ""},
    {"Cluster.Enable", "CLUSTER_ENABLE", "false"},
    {"Cluster.Name", "CLUSTER_NAME", "torvan"},
    {"Cluster.Port", "CLUSTER_PORT", "5228"},
    {"Cluster.Routes", "CLUSTER_ROUTES", ""},
    {"Cluster.IsSeed", "CLUSTER_IS_SEED", "false"},
    {"Cluster.Username", "CLUSTER_USERNAME", ""},
    {"Cluster.Password", "CLUSTER_PASSWORD", ""},
    {"Broker.Port", "", nullptr},  // a free port
    {"Broker.MaxPayload", "BROKER_MAX_PAYLOAD", "1048576000"},
    {"Broker.WriteDeadline", "BROKER_WRITE_DEADLINE", "2000"},
    {"Broker.MaxConn", "BROKER_MAX_CONN", "0"},
    {"Broker.MonitoringPort", "", "49000"},
    {"Broker.WriteBufferSize", "BROKER_WRITE_BUFFER_SIZE", "2"},
    {"Broker.ReadBufferSize", "BROKER_READ_BUFFER_SIZE", "2"},
    {"Broker.DiskSyncSeconds", "BROKER_DISK_SYNC_SECONDS", "60"},
    {"Broker.SliceMaxMessages", "BROKER_SLICE_MAX_MESSAGES", "0"},
    {"Broker.SliceMaxBytes", "BROKER_SLICE_MAX_BYTES", "64"},
    {"Broker.SliceMaxAgeSeconds", "BROKER_SLICE_MAX_AGE_SECONDS", "0"},
    {"Broker.ParallelRecovery", "BROKER_PARALLEL_RECOVERY", "2"},
    {"Store.CleanStore", "STORE_CLEAN_STORE", "false"},
    {"Store.StorePath", "STORE_STORE_PATH", "./store"},
    {"Store.MaxQueues", "STORE_MAX_QUEUES", "0"},
    {"Store.MaxSubscribers", "STORE_MAX_SUBSCRIBERS", "0"},
    {"Store.MaxMessages", "STORE_MAX_MESSAGES", "0"},
    {"Store.MaxQueueSize", "STORE_MAX_QUEUE_SIZE", "0"},
    {"Store.MaxRetention", "STORE_MAX_RETENTION", "1440"},
    {"Store.MaxPurgeInactive", "STORE_MAX_PURGE_INACTIVE", "1440"},
    {"Queue.MaxNumberOfMessages", "QUEUE_MAX_NUMBER_OF_MESSAGES", "1024"},
    {"Queue.MaxWaitTimeoutSeconds", "QUEUE_MAX_WAIT_TIMEOUT_SECONDS", "3600"},
    {"Queue.MaxExpirationSeconds", "QUEUE_MAX_EXPIRATION_SECONDS", "43200"},
    {"Queue.MaxDelaySeconds", "QUEUE_MAX_DELAY_SECONDS", "43200"},
    {"Queue.MaxReceiveCount", "QUEUE_MAX_RECEIVE_COUNT", "1024"},
    {"Queue.MaxVisibilitySeconds", "QUEUE_MAX_VISIBILITY_SECONDS", "43200"},
    {"Queue.DefaultVisibilitySeconds", "QUEUE_DEFAULT_VISIBILITY_SECONDS", "60"},
    {"Queue.DefaultWaitTimeoutSeconds", "QUEUE_DEFAULT_WAIT_TIMEOUT_SECONDS", "1"},
    {"Queue.MaxInflight", "QUEUE_MAX_INFLIGHT", "2048"},
    {"Queue.PubAckWaitSeconds", "QUEUE_PUB_ACK_WAIT_SECONDS", "60"},
    {"Connectors.Grpc.Enable", "CONNECTORS_GRPC_ENABLE", "true"},
    {"Connectors.Grpc.Port", "CONNECTORS_GRPC_PORT", "50000"},
    {"Connectors.Grpc.SubBuffSize", "CONNECTORS_GRPC_SUB_BUFF_SIZE", "100"},
    {"Connectors.Grpc.BodyLimit", "CONNECTORS_GRPC_BODY_LIMIT", "1048576000"},
    {"Connectors.Rest.Enable", "CONNECTORS_REST_ENABLE", "true"},
    {"Connectors.Rest.Port", "CONNECTORS_REST_PORT", "9090"},
    {"Connectors.Rest.ReadTimeout", "CONNECTORS_REST_READ_TIMEOUT", "60"},
    {"Connectors.Rest.WriteTimeout", "CONNECTORS_REST_WRITE_TIMEOUT", "60"},
    {"Connectors.Rest.SubBuffSize", "CONNECTORS_REST_SUB_BUFF_SIZE", "100"},
    {"Connectors.Rest.BodyLimit", "CONNECTORS_REST_BODY_LIMIT", ""},
    {"Connectors.Rest.IdleTimeout", "CONNECTORS_REST_IDLE_TIMEOUT", "60"},
    {"Connectors.Rest.Cors.AllowOrigins", "CONNECTORS_REST_CORS_ALLOW_ORIGINS", "*"},
    {"Connectors.Rest.Cors.AllowMethods", "CONNECTORS_REST_CORS_ALLOW_METHODS", "GET,POST"},
    {"Connectors.Rest.Cors.AllowHeaders", "CONNECTORS_REST_CORS_ALLOW_HEADERS", ""},
    {"Connectors.Rest.Cors.AllowCredentials", "CONNECTORS_REST_CORS_ALLOW_CREDENTIALS", "false"},
    {"Connectors.Rest.Cors.ExposeHeaders", "CONNECTORS_REST_CORS_EXPOSE_HEADERS", ""},
    {"Connectors.Rest.Cors.MaxAge", "CONNECTORS_REST_CORS_MAX_AGE", "0"},
    {"Notification.Enable", "NOTIFICATION_ENABLE", "false"},
    {"Notification.ReportChannelPrefix", "NOTIFICATION_REPORT_CHANNEL_PREFIX", "notifications"},
    {"Notification.Log", "NOTIFICATION_LOG", "false"},
    {"Authorization.Enable", "AUTHORIZATION_ENABLE", "false"},
    {"Authorization.PolicyData", "AUTHORIZATION_POLICY_DATA", ""},
    {"Authorization.FilePath", "AUTHORIZATION_FILE_PATH", ""},
    {"Authorization.Url", "AUTHORIZATION_URL", ""},
    {"Authorization.AutoReload", "AUTHORIZATION_AUTO_RELOAD", "0"},
    {"Authentication.Enable", "AUTHENTICATION_ENABLE", "false"},
    {"Authentication.JwtConfig.Key", "AUTHENTICATION_JWT_CONFIG_KEY", ""},
    {"Authentication.JwtConfig.FilePath", "AUTHENTICATION_JWT_CONFIG_FILE_PATH", ""},
    {"Authentication.JwtConfig.SignatureType", "AUTHENTICATION_JWT_CONFIG_SIGNATURE_TYPE", ""},
    {"Authentication.Type", "AUTHENTICATION_TYPE", ""},
    {"Authentication.Config", "AUTHENTICATION_CONFIG", ""},
    {"Security.Cert.Filename", "SECURITY_CERT_FILENAME", ""},
    {"Security.Cert.Data", "SECURITY_CERT_DATA", ""},
    {"Security.Key.Filename", "SECURITY_KEY_FILENAME", ""},
    {"Security.Key.Data", "SECURITY_KEY_DATA", ""},
    {"Security.Ca.Filename", "SECURITY_CA_FILENAME", ""},
    {"Security.Ca.Data", "SECURITY_CA_DATA", ""},
    {"Routing.Enable", "ROUTING_ENABLE", "false"},
    {"Routing.Data", "ROUTING_DATA", ""},
    {"Routing.FilePath", "ROUTING_FILE_PATH", ""},
    {"Routing.Url", "ROUTING_URL", ""},
    {"Routing.AutoReload", "ROUTING_AUTO_RELOAD", "0"},
};

// A scratch directory with the given files.
class Dir {
 public:
  // Creates the directory and writes each file. The ofstream is a temporary that is closed at the
  // end of its statement, so the text is complete on disk before the next file is written and
  // before a test loads it. Names are taken as direct children: no subdirectory is made for them.
  Dir(std::initializer_list<std::pair<std::string, std::string>> files = {}) {
    // The counter separates the directories of one process and the process id separates test
    // programs running side by side. It is a plain int, so Dir objects must be created from one
    // thread at a time.
    static int n = 0;
    path_ = fs::temp_directory_path() / ("config-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path_);
    for (auto& [name, text] : files) std::ofstream(path_ / name) << text;
  }
  // Removes the whole tree, including whatever the code under test has put there.
  ~Dir() { fs::remove_all(path_); }
  // A copy would remove the same directory a second time, possibly while the other object is still
  // using it. Declaring this also keeps the compiler from supplying a move.
  Dir(const Dir&) = delete;
  std::string str() const { return path_.string(); }
  // The file need not exist: tests also use this to name a missing one.
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// What one load produced. diag and lines hold the same texts in the same order; lines adds the
// level for tests that care about it.
struct Loaded {
  // Begins as an error, so a Loaded cannot pass for a success before LoadConfig's outcome has been
  // assigned.
  Result<std::shared_ptr<Config>> cfg = base::Unexpected(base::Error::New("unset"));
  std::vector<std::string> diag;
  std::vector<std::pair<DiagLevel, std::string>> lines;
};
// Runs LoadConfig with every input supplied by the test. Variables in env take effect; the names
// in env_names are only checked for misspellings and set nothing, so a test that wants both must
// pass both.
Loaded Load(const Dir& dir, std::map<std::string, std::string> env, std::string flag = "",
            std::vector<std::string> env_names = {}) {
  Loaded out;
  LoadOptions o;
  o.dirs = {dir.str()};
  o.config_flag = std::move(flag);
  // The lambda owns a copy of the map, and the pointers it returns lead into that copy, so they
  // stay valid as long as the lambda does. nullptr stands for an unset variable; a variable set to
  // the empty text yields a pointer to "" instead.
  o.getenv = [env](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  o.env_names = std::move(env_names);
  // Refers to the local result, so it may be called only while Load is running. The text is
  // copied, as the view need not outlive the call.
  o.diag = [&out](DiagLevel level, std::string_view l) {
    out.diag.emplace_back(l);
    out.lines.emplace_back(level, l);
  };
  // Contains a dot on purpose: HostnameRule turns dots into underscores, so the record shows
  // "test_host" when the rule was applied.
  o.hostname = [] { return std::string("test.host"); };
  out.cfg = LoadConfig(o);
  return out;
}

// Goes through the keys twice over: once against a load without any input, for the defaults, and
// once per key with only that key's variable set.
TEST(Keys, EveryKeyDefaultAndVariable) {
  // Must come before the loop, which uses the index of kTable to read AllKeys() and would run past
  // its end if that list were shorter.
  ASSERT_EQ(std::size(kTable), AllKeys().size());
  Dir empty;
  Loaded defaults = Load(empty, {});
  ASSERT_TRUE(defaults.cfg) << defaults.cfg.error().Text();
  Config& d = **defaults.cfg;
  for (size_t i = 0; i < std::size(kTable); i++) {
    const Row& r = kTable[i];
    const KeyDef& k = AllKeys()[i];
    // Fatal, because everything below takes r and k for the same key; after one shifted row each
    // later message would blame the wrong one.
    ASSERT_EQ(std::string(k.path), r.key) << "record order";
    EXPECT_EQ(k.env, *r.var != 0) << r.key;
    if (*r.var) EXPECT_EQ(convertEnvFormat(r.key), r.var) << r.key;
    // Host is left out since the loader fills it from the host name, which is checked after the
    // loop, and rows without a fixed default are left out too.
    if (r.def && std::string_view(r.key) != "Host") EXPECT_EQ(ValueText(d, k), r.def) << r.key;

    // Setting the key's variable changes exactly that key; a variable named
    // after a key without one has no effect.
    std::string var = *r.var ? r.var : convertEnvFormat(r.key);
    // Picks a value that differs from the default: booleans are flipped, numbers become 7, which
    // no row has as its default, and texts and lists become "x,y". A list split into x and y is
    // joined again by ValueText, so it compares equal. Text ports such as Connectors.Grpc.Port
    // receive "x,y" too: the load is expected to accept it, as port checks belong to Validate().
    std::string value = k.type == KeyType::kBool ? (ValueText(d, k) == "true" ? "false" : "true")
                        : k.type == KeyType::kString || k.type == KeyType::kList ? "x,y"
                                                                                 : "7";
    Loaded l = Load(empty, {{var, value}});
    ASSERT_TRUE(l.cfg) << r.key << ": " << l.cfg.error().Text();
    std::string got = ValueText(**l.cfg, k);
    // For a key without a variable the derived name, such as BROKER_MONITORING_PORT, was set to 7,
    // and the default 49000 must survive. Broker.Port has no fixed default, so it is not compared.
    if (*r.var) EXPECT_EQ(got, value) << r.key;
    else if (r.def) EXPECT_EQ(got, r.def) << r.key;
  }
  EXPECT_EQ(d.Host, "test_host");
  // The lower bound also catches -1, the value the field starts with and the one getFreePort gives
  // on failure.
  EXPECT_GE(d.Broker.Port, 1);
  EXPECT_LE(d.Broker.Port, 65535);
  EXPECT_EQ(d.Broker.MemoryPipeName.size(), 22u);
  EXPECT_TRUE(d.Broker.MemoryPipe);
  // Two calls must yield two names: a pipe name shared by two records would defeat its purpose as
  // a unique identifier.
  EXPECT_NE(GetDefaultConfig().Broker.MemoryPipeName, GetDefaultConfig().Broker.MemoryPipeName);
  // The token is 43 characters of the URL-safe base64 alphabet, so '+', '/' and the padding '='
  // all fail the check below.
  EXPECT_EQ(d.Broker.ClientToken.size(), 43u);
  EXPECT_EQ(d.Broker.ClientToken.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(GetDefaultConfig().Broker.ClientToken, GetDefaultConfig().Broker.ClientToken);
  // An Error converts to true when it holds a failure, so EXPECT_FALSE on a Validate() result
  // means that the record passed.
  EXPECT_FALSE(d.Validate()) << "the defaults pass validation";
}

TEST(Limits, MessageAndRequestBounds) {
  // A plain Config is enough here; GetDefaultConfig() would also create a pipe and look for a free
  // port.
  Config c;  // MaxPayload about 1 GB: an internal subscription's 64 MiB decide
  // 64 MiB less 16 KiB: 67108864 - 16384 = 67092480 bytes. The payload limit of 1048576000 is
  // larger and so has no influence.
  EXPECT_EQ(MaxMessageBytes(c), (int64_t{64} << 20) - (int64_t{16} << 10));
  // A request may be 1 MiB larger than its message: 67092480 + 1048576 = 68141056.
  EXPECT_EQ(MaxRequestBytes(c), MaxMessageBytes(c) + (int64_t{1} << 20));
  // Base64 writes 4 characters for every 3 bytes, so the largest message alone takes 67092480 / 3
  // * 4 = 89456640 characters; the JSON bound has to leave room beyond that.
  EXPECT_GT(MaxJSONRequestBytes(c), MaxMessageBytes(c) / 3 * 4);
  c.Broker.MaxPayload = 1 << 20;
  // Now the payload limit is the smaller one: 1048576 - 16384 = 1032192.
  EXPECT_EQ(MaxMessageBytes(c), (1 << 20) - (16 << 10));
  c.Broker.MaxPayload = 1000;  // a small limit keeps three quarters for the message
  // Taking 16 KiB from 1000 would go below zero; three quarters of 1000 gives 750.
  EXPECT_EQ(MaxMessageBytes(c), 750);
}

// docs/configuration.md lists every key with its variable and default as the
// program has them, and nothing else.
TEST(Keys, ReferenceDocumentMatchesTheKeys) {
  // The variable must point to the root of the source tree. Without it the test fails instead of
  // being skipped, so a test setup that loses it is noticed.
  const char* src = std::getenv("TORVAN_SOURCE_DIR");
  ASSERT_NE(src, nullptr);
  std::ifstream in(fs::path(src) / "docs" / "configuration.md");
  ASSERT_TRUE(in) << "docs/configuration.md";
  std::map<std::string, std::pair<std::string, std::string>> doc;  // key -> (variable, default)
  for (std::string line; std::getline(in, line);) {
    // Only table rows whose first cell starts with a backtick count, which passes over headings
    // and separator lines. Another table in the document with such a first cell would be read as
    // keys too.
    if (!line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    // Starts behind the opening bar and ends each cell at the next one, so "| `Api.Port` |
    // `API_PORT` | `8080` | text |" gives four cells. Text behind the last bar is dropped, and a
    // bar inside a cell would split it.
    for (size_t at = 1; at < line.size();) {
      size_t bar = line.find('|', at);
      if (bar == std::string::npos) break;
      std::string cell = line.substr(at, bar - at);
      while (!cell.empty() && cell.front() == ' ') cell.erase(0, 1);
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      // Takes off one pair of backticks, so a cell compares the same with or without them. The
      // length check keeps a lone backtick from being taken for a pair.
      if (cell.size() >= 2 && cell.front() == '`' && cell.back() == '`') cell = cell.substr(1, cell.size() - 2);
      cells.push_back(cell);
      at = bar + 1;
    }
    // Four columns are required although only the first three are compared; the last one is free
    // text.
    ASSERT_GE(cells.size(), 4u) << line;
    // emplace leaves an existing entry alone and reports false, which is how a key listed twice is
    // noticed.
    EXPECT_TRUE(doc.emplace(cells[0], std::make_pair(cells[1], cells[2])).second) << "listed twice: " << cells[0];
  }
  Config d = GetDefaultConfig();
  // Equal counts, together with every kTable row being found below, leave no room for an extra key
  // in the document. This relies on kTable matching AllKeys(), which EveryKeyDefaultAndVariable
  // checks.
  ASSERT_EQ(doc.size(), AllKeys().size());
  for (const Row& r : kTable) {
    auto it = doc.find(r.key);
    ASSERT_NE(it, doc.end()) << "not in docs/configuration.md: " << r.key;
    EXPECT_EQ(it->second.first, *r.var ? r.var : "none") << r.key;
    // The default comes from a live record, not from the row, so the document is held to the
    // program itself. Values that vary or are empty are then replaced by the words the document
    // uses for them.
    std::string def = ValueText(d, Key(r.key));
    if (std::string_view(r.key) == "Host") def = "(host name)";
    else if (!r.def) def = "(free port)";
    else if (def.empty()) def = "(empty)";
    EXPECT_EQ(it->second.second, def) << r.key;
  }
}

TEST(Keys, SnakeCaseExamples) {
  // Dots are kept and each capital gains an underscore in front, which gives "._" at the start of
  // a part. convertEnvFormat has to end up with a single underscore there:
  // CONNECTORS_GRPC_SUB_BUFF_SIZE.
  EXPECT_EQ(ToSnakeCase("Connectors.Grpc.SubBuffSize"), "connectors._grpc._sub_buff_size");
  EXPECT_EQ(convertEnvFormat("Cluster.IsSeed"), "CLUSTER_IS_SEED");
  EXPECT_EQ(convertEnvFormat("Authentication.JwtConfig.Key"), "AUTHENTICATION_JWT_CONFIG_KEY");
}

// True when a diagnostic line of any level contains s; the rest of the line's wording stays free.
bool HasLine(const Loaded& l, std::string_view s) {
  for (auto& d : l.diag)
    if (d.find(s) != std::string::npos) return true;
  return false;
}

TEST(Loading, SearchOrderAndReaders) {
  {  // json is tried before yaml; keys match without regard to case
    // The two files carry different ports, so the value shows which one was read: 1111 means json.
    Dir d({{"config.json", R"({"api":{"PORT":1111}})"}, {"config.yaml", "Api:\n  Port: 2222\n"}});
    Loaded l = Load(d, {});
    ASSERT_TRUE(l.cfg);
    EXPECT_EQ((*l.cfg)->Api.Port, 1111);
    EXPECT_TRUE(HasLine(l, "no config data from environment variable"));
    EXPECT_TRUE(HasLine(l, "local config file was loaded"));
  }
  // The same two settings written for four readers. The yml case quotes the port, so a text has to
  // decode into a number, and the properties and ini cases write the list as comma-separated text.
  struct Case {
    const char* file;
    const char* text;
  } readers[] = {
      {"config.toml", "[Api]\nPort = 3333\n[Connectors.Rest.Cors]\nAllowMethods = [\"GET\", \"PUT\"]\n"},
      {"config.yml", "Api:\n  Port: \"3333\"\nConnectors:\n  Rest:\n    Cors:\n      AllowMethods: [GET, PUT]\n"},
      {"config.properties", "# c\napi.port = 3333\nconnectors.rest.cors.allowmethods=GET,PUT\n"},
      {"config.ini", "[api]\nport = 3333\n[connectors.rest.cors]\nallowMethods = GET,PUT\n"},
  };
  for (auto& c : readers) {
    Dir d({{c.file, c.text}});
    Loaded l = Load(d, {});
    ASSERT_TRUE(l.cfg) << c.file << ": " << l.cfg.error().Text();
    EXPECT_EQ((*l.cfg)->Api.Port, 3333) << c.file;
    // The default is GET and POST, so this exact pair also shows that a list from a file replaces
    // the default instead of being added to it.
    EXPECT_EQ((*l.cfg)->Connectors.Rest.Cors->AllowMethods, (std::vector<std::string>{"GET", "PUT"})) << c.file;
  }
  {  // dotenv keys are flat: only top-level keys match
    Dir d({{"config.env", "HOST=node-env\nAPI_PORT=9\n"}});
    Loaded l = Load(d, {});
    ASSERT_TRUE(l.cfg);
    EXPECT_EQ((*l.cfg)->Host, "node-env");
    // API_PORT is the name of a variable, not of a key, so inside a file it matches nothing and
    // the default stays.
    EXPECT_EQ((*l.cfg)->Api.Port, 8080);
  }
  {  // hcl has no reader: skipped with a line, the search goes on
    Dir d({{"config.hcl", "api { port = 1 }"}, {"config.ini", "[api]\nport=4444\n"}});
    Loaded l = Load(d, {});
    ASSERT_TRUE(l.cfg);
    EXPECT_EQ((*l.cfg)->Api.Port, 4444);
    EXPECT_TRUE(HasLine(l, "skipped"));
  }
  {  // a config file that cannot be parsed ends the load, naming the file
    // Unlike the hcl file above, this format has a reader, so a failure to parse it is not skipped
    // and the search does not go on.
    Dir d({{"config.yaml", "Api: [unclosed\n"}});
    Loaded l = Load(d, {});
    ASSERT_FALSE(l.cfg);
    EXPECT_NE(l.cfg.error().Text().find("config.yaml"), std::string::npos) << l.cfg.error().Text();
  }
}

// A missing CONFIG is an error only when no file is found either; a start
// with a file found in the directory logs no error at all.
TEST(Loading, MissingConfigVariableIsAnErrorOnlyWithoutAFile) {
  // Gives the level of the first line containing the text, or nullopt when there is none; nullopt
  // equals no level, so a missing line fails the comparison.
  auto level_of = [](const Loaded& l, std::string_view text) -> std::optional<DiagLevel> {
    for (const auto& [level, line] : l.lines)
      if (line.find(text) != std::string::npos) return level;
    return std::nullopt;
  };
  Dir with({{"config.yaml", "Api:\n  Port: 2222\n"}});
  Loaded found = Load(with, {});
  ASSERT_TRUE(found.cfg);
  EXPECT_EQ(level_of(found, "no config data from environment variable"), DiagLevel::kInfo);
  for (const auto& [level, line] : found.lines) EXPECT_NE(level, DiagLevel::kError) << line;

  Dir without;
  Loaded none = Load(without, {});
  // The load itself still succeeds, with defaults; what changes without a file is only the level
  // at which the missing CONFIG is logged.
  ASSERT_TRUE(none.cfg);
  EXPECT_EQ(level_of(none, "no config data from environment variable"), DiagLevel::kError);
}

// Names that look like configuration but match none get one warning each,
// with the nearest real name; correct names and unrelated variables get none.
TEST(Loading, UnknownKeysAndVariablesAreWarned) {
  // Keeps the order in which the warnings were written, since the check below pairs them with the
  // expected ones by index.
  auto warnings = [](const Loaded& l) {
    std::vector<std::string> out;
    for (const auto& [level, line] : l.lines)
      if (level == DiagLevel::kWarn) out.push_back(line);
    return out;
  };
  struct Case {
    const char* file;                    // config.yaml text
    std::vector<std::string> env_names;  // variables present
    std::vector<std::string> want;       // one warning each, holding both texts ("a|b")
  } cases[] = {
      {"Api:\n  Port: 2222\nConnectors:\n  Rest:\n    Cors:\n      AllowOrigins: [a, b]\n",
       {"PATH", "HOME", "LOG_LEVEL", "CONNECTORS_GRPC_PORT", "HOST"},
       {}},
      {"Brokr:\n  MaxConn: 5\n", {}, {"brokr|did you mean Broker?"}},
      {"Connectors:\n  Grpc:\n    Prot: 1\n", {}, {"connectors.grpc.prot|did you mean Connectors.Grpc.Port?"}},
      {"Api:\n  Port: 2222\n  Zzzzzzzzzz: 1\n", {}, {"api.zzzzzzzzzz|configuration file"}},
      {"Api:\n  Port: 2222\n", {"CONNECTORS_GRPC_PROT"}, {"CONNECTORS_GRPC_PROT|did you mean CONNECTORS_GRPC_PORT?"}},
      {"Api:\n  Port: 2222\n", {"BROKER_PORT"}, {"BROKER_PORT|has no effect"}},
  };
  for (const auto& c : cases) {
    Dir d({{"config.yaml", c.file}});
    // The variables are passed only as names while the environment map stays empty, so a case sees
    // the spelling check and no change of value.
    Loaded l = Load(d, {}, "", c.env_names);
    ASSERT_TRUE(l.cfg) << c.file << l.cfg.error().Text();
    auto got = warnings(l);
    // Fatal, because the loop reads c.want with an index that runs over got.
    ASSERT_EQ(got.size(), c.want.size()) << c.file << (got.empty() ? "" : got[0]);
    for (size_t i = 0; i < got.size(); i++) {
      // Splits "a|b" at the bar and looks for both halves in the same warning. For "brokr|did you
      // mean Broker?" the line must hold the key as found, in lower case, and the suggestion.
      // Where no name is near, as for api.zzzzzzzzzz, the second half asks for other words of the
      // warning instead.
      std::string_view want = c.want[i];
      auto bar = want.find('|');
      EXPECT_NE(got[i].find(want.substr(0, bar)), std::string::npos) << got[i];
      EXPECT_NE(got[i].find(want.substr(bar + 1)), std::string::npos) << got[i];
    }
  }
}

TEST(Loading, FlagConfigAndEnvironmentPrecedence) {
  // Every source has a port of its own, so the loaded number tells which one won: 1000 from the
  // search, 2000 and 2500 from the files named by the flag, 3000 and 3100 from CONFIG, 5000 from a
  // variable.
  Dir d({{"config.yaml", "Api:\n  Port: 1000\n"}, {"settings", "Api:\n  Port: 2000\nLog:\n  Level: 3\n"},
         {"settings.toml", "[Api]\nPort = 2500\n"}});
  const std::string yaml_cfg = "Api:\n  Port: 3000\n";
  // A blank marks a text as plain, but the line break in here must not, or the base64 would be
  // read as configuration. yaml_cfg does hold blanks and so takes the plain path.
  const std::string b64 = "QXBpOgogIFBvcnQ6IDMw\nMDAK";  // yaml_cfg in base64, broken into lines
  {  // the flag's file wins over CONFIG and the search; no extension needed
    Loaded l = Load(d, {{"CONFIG", yaml_cfg}}, d.file("settings"));
    ASSERT_TRUE(l.cfg);
    EXPECT_EQ((*l.cfg)->Api.Port, 2000);
    EXPECT_EQ((*l.cfg)->Log.Level, 3);
  }
  {  // TOML told by content
    Loaded l = Load(d, {}, d.file("settings.toml"));
    ASSERT_TRUE(l.cfg);
    EXPECT_EQ((*l.cfg)->Api.Port, 2500);
  }
  for (const std::string& text : {yaml_cfg, b64}) {  // CONFIG over the search, plain or base64
    Loaded l = Load(d, {{"CONFIG", text}});
    ASSERT_TRUE(l.cfg) << l.cfg.error().Text();
    EXPECT_EQ((*l.cfg)->Api.Port, 3000);
    // The same line is written for text from CONFIG, so it says that some configuration was read,
    // not where it came from.
    EXPECT_TRUE(HasLine(l, "local config file was loaded"));
    // Looks in the working directory of the test, not in d, which has its own config.yaml. The
    // test therefore needs a working directory without such a file.
    EXPECT_FALSE(fs::exists("config.yaml")) << "CONFIG is never written to disk";
  }
  {  // compact JSON has no blank: the base64 attempt fails with a line, then it is YAML
    Loaded l = Load(d, {{"CONFIG", R"({"Api":{"Port":3100}})"}});
    ASSERT_TRUE(l.cfg) << l.cfg.error().Text();
    EXPECT_EQ((*l.cfg)->Api.Port, 3100);
    EXPECT_TRUE(HasLine(l, "error decoding config file base64 string: "));
  }
  {  // variables over the file; an empty variable counts as unset
    Loaded l = Load(d, {{"API_PORT", "5000"}, {"LOG_LEVEL", ""}}, d.file("settings"));
    ASSERT_TRUE(l.cfg);
    EXPECT_EQ((*l.cfg)->Api.Port, 5000);
    // 3 is the file's level and the default is 2, so an empty variable neither clears the value
    // nor brings the default back.
    EXPECT_EQ((*l.cfg)->Log.Level, 3);
  }
  {  // HOST wins over the host name
    // Without the variable the record would show "test_host", from the host name that Load
    // supplies.
    Loaded l = Load(d, {{"HOST", "node-a"}});
    ASSERT_TRUE(l.cfg);
    EXPECT_EQ((*l.cfg)->Host, "node-a");
  }
}

TEST(Loading, UnusableConfigurationIsAnError) {
  // The directory holds a usable config.yaml, so the cases also show that a bad flag file or a bad
  // CONFIG ends the load and does not fall back to the search.
  Dir d({{"config.yaml", "Api:\n  Port: 1000\n"}, {"junk", "\x01\x02 = = ["}, {"badport.yaml", "Api:\n  Port: abc\n"}});
  struct Case {
    std::map<std::string, std::string> env;
    std::string flag;
    // Text the error must contain. A value that cannot be decoded is named by its key path,
    // Api.Port, even when it came from the variable API_PORT. 3000000000 is a proper number but
    // exceeds 2147483647, the largest 32-bit value, and must be refused, not wrapped.
    std::string want;
  } cases[] = {
      {{}, d.file("missing.yaml"), "missing.yaml"},
      {{}, d.file("junk"), "invalid file format"},
      {{}, d.file("badport.yaml"), "Api.Port"},
      {{{"CONFIG", "Api:\n  Port: abc\n"}}, "", "Api.Port"},
      {{{"CONFIG", "\x01\x02 = = ["}}, "", "invalid environment config format"},
      {{{"API_PORT", "abc"}}, "", "Api.Port"},
      {{{"QUEUE_MAX_INFLIGHT", "3000000000"}}, "", "Queue.MaxInflight"},
      {{{"CONNECTORS_GRPC_ENABLE", "maybe"}}, "", "Connectors.Grpc.Enable"},
  };
  for (auto& c : cases) {
    Loaded l = Load(d, c.env, c.flag);
    ASSERT_FALSE(l.cfg) << c.want;
    EXPECT_NE(l.cfg.error().Text().find(c.want), std::string::npos) << l.cfg.error().Text();
  }
}

TEST(Loading, Base64AndHostname) {
  EXPECT_EQ(*Base64Decode("aGVsbG8="), "hello");
  // Line breaks inside the text are skipped, which is what lets CONFIG hold wrapped base64.
  EXPECT_EQ(*Base64Decode("aGVs\nbG8h"), "hello!");
  // Padding is required: 7 characters are not a multiple of 4. The next line shows that '=' is
  // refused anywhere but at the end.
  EXPECT_FALSE(Base64Decode("aGVsbG8"));
  EXPECT_FALSE(Base64Decode("a=Vs"));
  // The callback fails the test when called: a text with a blank is returned as it is, without a
  // decoding attempt that could log an error.
  EXPECT_EQ(decodeBase64("a b", [](DiagLevel, std::string_view) { FAIL(); }), "a b");
  EXPECT_EQ(HostnameRule("5f2a9c"), "docker-5f2a9c");
  EXPECT_EQ(HostnameRule("a.b.c"), "a_b_c");
  // Both steps apply here: the leading digit brings the "docker-" prefix and the dot becomes an
  // underscore.
  EXPECT_EQ(HostnameRule("123.example"), "docker-123_example");
  EXPECT_EQ(HostnameRule(""), "");
}

TEST(Loading, FormatDetection) {
  // An empty text counts as yaml, so an empty file is a configuration without settings and not an
  // unknown format.
  EXPECT_EQ(getConfigFormat(""), "yaml");
  EXPECT_EQ(getConfigFormat("Api:\n  Port: 1\n"), "yaml");
  EXPECT_EQ(getConfigFormat("[Api]\nPort = 1\n"), "toml");
  // Bare words are a valid YAML scalar but no mapping of keys, so they count as neither format.
  EXPECT_EQ(getConfigFormat("just words"), "");
}

// Files nested past the bound, and YAML aliases that would expand past the
// value bound, are refused with the reason; the readers and the key walks
// recurse per level, and the aliases below would expand to 10^9 values.
TEST(Loading, NestingAndAliasExpansionAreBounded) {
  auto repeat = [](std::string_view s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; i++) out += s;
    return out;
  };
  // The first level holds 10 values and each of the eight lines added below refers ten times to
  // the one before: b stands for 100 values, c for 1000 and i for 10^9, all from a text of a few
  // hundred characters. Only a bound on the expanded count can catch this, as the nesting stays
  // shallow.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; c++) {  // b: &b [*a, *a, ...], c: &c [*b, ...]
    // Ten aliases, each followed by a comma and a blank; the last two characters are cut off below
    // so that the list does not end in a comma.
    std::string uses = repeat(std::string("*") + static_cast<char>(c - 1) + ", ", 10);
    bomb += std::string(1, c) + ": &" + c + " [" + uses.substr(0, uses.size() - 2) + "]\n";
  }
  // The accepted cases sit at the edge of the depth bound: the outer mapping is a level of its
  // own, so 255 lists inside it make 256. Where want is just "yaml" or "toml", the parser refuses
  // first with its own words, and only the format's name is expected.
  struct Case {
    std::string text, format, want;  // want empty: accepted
  } cases[] = {
      {"{\"a\":" + repeat("[", 100000) + repeat("]", 100000) + "}", "json", "json: values nested deeper than 256 levels"},
      {"{\"a\":" + repeat("[", 255) + repeat("]", 255) + "}", "json", ""},
      {"a: " + repeat("[", 100000) + repeat("]", 100000) + "\n", "yaml", "yaml"},  // the parser's own bound (about 500)
      {"a: " + repeat("[", 300) + repeat("]", 300) + "\n", "yaml", "yaml: values nested deeper than 256 levels"},
      {"a: " + repeat("[", 255) + repeat("]", 255) + "\n", "yaml", ""},
      {"a: &a [*a]\n", "yaml", "yaml"},
      {bomb, "yaml", "yaml: the document expands to more than 100000 values"},
      {"x: &x [1, 2]\ny: *x\nz: [*x, *x]\n", "yaml", ""},
      {"a = [" + repeat("[", 100000) + repeat("]", 100000) + "]\n", "toml", "toml"},  // the parser's own bound
      {"a" + repeat(".a", 300) + " = 1\n", "toml", "toml: values nested deeper than 256 levels"},
      {"a" + repeat(".a", 100000) + " = 1\n", "properties", "keys nested deeper than 256 levels"},
      {"a" + repeat(".a", 254) + " = 1\n", "properties", ""},
  };
  for (auto& c : cases) {
    // A new Store for each text, so that nothing read by an earlier case can affect this one.
    Store st;
    Error e = st.ReadText(c.text, c.format);
    if (c.want.empty()) {
      // Prints only the start of the text, as some of them are 200000 characters long.
      EXPECT_FALSE(e) << c.format << " " << c.text.substr(0, 40) << ": " << e.Text();
    } else {
      ASSERT_TRUE(e) << c.format << " " << c.text.substr(0, 40);
      EXPECT_NE(e.Text().find(c.want), std::string::npos) << e.Text();
    }
  }
}

// Each case changes a valid record and names the error it must produce.
TEST(Validation, FirstErrorTexts) {
  Dir d({{"exists", "x"}});
  // A path inside the scratch directory that is never created, so the file check is certain to
  // fail on it.
  std::string missing = d.file("nope");
  using Mut = std::function<void(Config&)>;
  const std::string P = "configuration validation error: ";
  // Cases that break two rules also fix the order of the checks: with MetricsPort 65536 and Enable
  // false, the port has to be reported. Passing cases show what switches a check off: a disabled
  // Grpc section may hold the port "abc", and PolicyData makes a missing FilePath irrelevant.
  struct Case {
    Mut mut;
    std::string want;  // empty: passes
  } cases[] = {
      {[](Config& c) { c.Connectors.Grpc.Port = "abc"; }, "bad Grpc configuration: port is invalid"},
      {[](Config& c) { c.Connectors.Grpc.Port = "70000"; }, "bad Grpc configuration: port 70000 is invalid"},
      {[](Config& c) { c.Connectors.Grpc.Port = "abc"; c.Connectors.Grpc.Enable = false; }, ""},
      {[](Config& c) { c.Connectors.Grpc.BodyLimit = -1; }, "bad Grpc configuration: BodyLimit cannot be negative"},
      {[](Config& c) { c.Connectors.Rest.Port = "0"; }, "bad REST configuration: port 0 is invalid"},
      {[](Config& c) { c.Connectors.Rest.WriteTimeout = -1; }, "bad REST configuration: WriteTimeout cannot be negative"},
      {[](Config& c) { c.Connectors.Rest.Cors = nullptr; }, "bad Rest configuration: missing Cors configuration"},
      {[](Config& c) { c.Connectors.Rest.Cors->AllowMethods.clear(); },
       "bad REST configuration: bad Cors configuration: AllowMethods cannot be empty"},
      {[](Config& c) { c.Api.Port = 0; }, "bad API config: port 0 is invalid"},
      {[](Config& c) { c.Api.Enable = false; },
       "bad API config: Enable cannot be false, the management API always starts"},
      {[](Config& c) { c.Api.MetricsPort = 65536; c.Api.Enable = false; },
       "bad API config: metrics port 65536 is invalid"},
      {[](Config& c) { c.Authorization.Enable = true; c.Authorization.AutoReload = -1; },
       "missing authorization configuration parameters"},
      {[&](Config& c) { c.Authorization.Enable = true; c.Authorization.FilePath = d.file("exists"); }, ""},
      {[&](Config& c) { c.Authorization.Enable = true; c.Authorization.FilePath = missing; },
       "bad authorization configuration: file " + missing + " dose not exist"},
      {[&](Config& c) { c.Authorization.Enable = true; c.Authorization.PolicyData = "p"; c.Authorization.FilePath = missing; }, ""},
      {[](Config& c) { c.Authorization.Enable = true; c.Authorization.Url = "example.com"; },
       "bad authorization configuration: url example.com is invalid, no scheme"},
      {[](Config& c) { c.Routing.Enable = true; c.Routing.Url = "http://"; },
       "bad routing configuration: url http:// is invalid, no host"},
      {[](Config& c) { c.Routing.Enable = true; c.Routing.Url = "http://u:pw@h:x/"; },
       "bad routing configuration: url http://u:xxxxx@h:x/ is invalid: parse \"http://u:xxxxx@h:x/\": invalid port \":x\" after host"},
      {[](Config& c) { c.Authentication.Enable = true; c.Authentication.Type = "oidc"; },
       "missing oidc authentication config"},
      {[](Config& c) {
         c.Authentication.Enable = true;
         c.Authentication.Type = "oidc";
         c.Authentication.Config = "eyJpc3N1ZXIiOiJodHRwczovL2lkcCJ9";  // {"issuer":"https://idp"}
       },
       "validation oidc authentication config error: oidc client id must be provided"},
      {[](Config& c) { c.Authentication.Enable = true; c.Authentication.Type = "oidc"; c.Authentication.Config = "{"; },
       "parse oidc authentication config error: "},
      {[](Config& c) { c.Authentication.Enable = true; c.Authentication.JwtConfig = nullptr; },
       "authentication was enabled but no authentication configuration was provided"},
      {[](Config& c) { c.Authentication.Enable = true; }, "missing jwt configuration parameters"},
      {[](Config& c) { c.Authentication.Enable = true; c.Authentication.JwtConfig->SignatureType = "HS256"; },
       "bad jwt configuration: no verification key provided"},
      {[&](Config& c) { c.Authentication.Enable = true; c.Authentication.JwtConfig->SignatureType = "HS256"; c.Authentication.JwtConfig->FilePath = missing; },
       "bad jwt configuration: file " + missing + " dose not exist"},
      {[](Config& c) { c.Store.StorePath = ""; }, "bad store configuration: store path cannot be empty"},
      {[](Config& c) { c.Store.MaxPurgeInactive = -1; }, "bad store configuration: MaxPurgeInactive cannot be negative"},
      {[](Config& c) { c.Broker.MonitoringPort = 0; }, "bad broker configuration: port 0 is invalid"},
      {[](Config& c) { c.Broker.MaxPayload = 2147483648; }, "bad broker configuration: MaxPayload can not be more than 2147483647"},
      {[](Config& c) { c.Broker.MaxPayload = 2147483647; }, ""},
      {[](Config& c) { c.Broker.SliceMaxBytes = -1; }, "bad broker configuration: SliceMaxBytes can not be negative"},
      {[](Config& c) { c.Broker.ParallelRecovery = 0; }, "bad broker configuration: ParallelRecovery can not less than 1"},
      {[](Config& c) { c.Broker.MaxConn = 0; }, ""},
      {[](Config& c) { c.Notification.Enable = true; c.Notification.ReportChannelPrefix = ""; },
       "bad notification configuration: missing parameters"},
      {[](Config& c) { c.Notification.Enable = true; c.Notification.ReportChannelPrefix = ""; c.Notification.Log = true; }, ""},
      {[](Config& c) { c.Cluster.Enable = true; c.Cluster.Port = 70000; }, "bad cluster port: port 70000 is invalid"},
      {[](Config& c) { c.Cluster.Enable = true; c.Cluster.Username = "u"; },
       "bad cluster configuration: Cluster.Username and Cluster.Password (CLUSTER_USERNAME, CLUSTER_PASSWORD) are "
       "required in cluster mode"},
      {[](Config& c) { c.Cluster.Enable = true; c.Cluster.Password = "p"; },
       "bad cluster configuration: Cluster.Username and Cluster.Password (CLUSTER_USERNAME, CLUSTER_PASSWORD) are "
       "required in cluster mode"},
      {[](Config& c) { c.Cluster.Enable = true; c.Cluster.Username = "u"; c.Cluster.Password = "p"; }, ""},
      {[](Config& c) { c.Cluster.Enable = true; c.Cluster.Username = "u"; c.Cluster.Password = "p"; c.Cluster.Routes = "a:1,u:secret@b:2"; },
       "bad cluster configuration: Cluster.Routes entries cannot carry user information, set Cluster.Username and "
       "Cluster.Password"},
      {[](Config& c) { c.Queue.MaxNumberOfMessages = -1; }, "bad queue configuration: MaxNumberOfMessages cannot be negative"},
      {[](Config& c) { c.Queue.MaxReceiveCount = -1; }, "bad queue configuration: MaxReceiveCount cannot be negative"},
      {[](Config& c) { c.Queue.MaxVisibilitySeconds = -1; }, "bad queue configuration: MaxVisibilitySeconds cannot be negative"},
      {[](Config& c) { c.Log.Level = -1; }, "bad logging configuration: invalid log level"},
      {[](Config& c) { c.Log.Level = 9; }, ""},
      {[](Config& c) { c.Log.FileEnable = true; }, "bad logging configuration: file path is missing"},
      {[](Config& c) { c.Routing.Enable = true; }, "missing routing configuration parameters"},
      // The first failing section wins.
      {[](Config& c) { c.Log.Level = -1; c.Api.Port = 0; }, "bad API config: port 0 is invalid"},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    // Each case needs a record built anew. Copies of a Config share Cors, JwtConfig and the parts
    // of Security through their shared pointers, so changing a copy of one template would carry
    // over into the following cases.
    Config c = GetDefaultConfig();
    cases[i].mut(c);
    Error e = c.Validate();
    if (cases[i].want.empty()) {
      EXPECT_FALSE(e) << "case " << i << ": " << e.Text();
    } else {
      ASSERT_TRUE(e) << "case " << i << " wants " << cases[i].want;
      // Compares only as many characters as are expected, so text behind them is free. "parse oidc
      // authentication config error: " uses this, since the parser's own message follows it.
      EXPECT_EQ(e.Text().substr(0, P.size() + cases[i].want.size()), P + cases[i].want) << "case " << i;
    }
  }
}

TEST(Validation, StorePathRewriteAndUnsafePaths) {
  Config c = GetDefaultConfig();
  c.Store.StorePath = "/var/lib/store";
  EXPECT_FALSE(c.Validate());
  // Validate() itself rewrites the path in the record, so this must follow the call above. The
  // leading slash is kept and a dot put in front.
  EXPECT_EQ(c.Store.StorePath, "./var/lib/store");
  // Paths that would make a clean start remove the working tree or more.
  // (An absolute path is first moved below the working directory.)
  for (std::string p : {"/", ".", "..", "./", "../..", "store/..", "a/../../x/.."}) {
    Config u = GetDefaultConfig();
    u.Store.StorePath = p;
    Error e = u.Validate();
    ASSERT_TRUE(e) << p;
    EXPECT_NE(e.Text().find("bad store configuration: store path"), std::string::npos) << e.Text();
  }
}

TEST(Validation, OidcSettingsAndSecurityMode) {
  Config c = GetDefaultConfig();
  c.Authentication.Enable = true;
  c.Authentication.Type = "oidc";
  // No client id is given, and SkipClientIDCheck is what makes that acceptable; FirstErrorTexts
  // has the same kind of settings without it and expects an error. The odd spelling of the keys
  // tests that case is ignored.
  c.Authentication.Config = R"({"Issuer": "https://idp", "SKIPCLIENTIDCHECK": true})";
  EXPECT_FALSE(c.Validate());
  auto o = c.Authentication.GetOidcConfig();
  // Checks both layers: the call succeeded, and the pointer it returned is not null.
  ASSERT_TRUE(o && *o);
  EXPECT_EQ((*o)->Issuer, "https://idp");
  EXPECT_TRUE((*o)->SkipClientIDCheck);
  // Compares the pointers, not the settings: a second call must return the same object instead of
  // parsing again.
  EXPECT_EQ(*c.Authentication.GetOidcConfig(), *o) << "kept once parsed";

  AuthenticationConfig local;
  local.Type = "local";
  // A type other than oidc is no error: the result is a success that holds a null pointer.
  EXPECT_EQ(*local.GetOidcConfig(), nullptr);

  SecurityConfig s;
  s.Cert->Filename = "c.pem";
  s.Key->Filename = "k.pem";
  // A certificate and a key suffice for TLS, whether given as file names or as data; adding a CA
  // then raises the mode to mutual TLS.
  EXPECT_EQ(s.Mode(), kSecurityModeTLS);
  s.Ca->Data = "ca";
  EXPECT_EQ(s.Mode(), kSecurityModeMTLS);
  // A null part counts as a missing one: without the key the mode falls back to none, although the
  // certificate and the CA are still set.
  s.Key = nullptr;
  EXPECT_EQ(s.Mode(), kSecurityModeNone);
  // The literal is split after \xa0 because a hex escape takes in every hex digit that follows,
  // and c is one. The text is the second member, Data; blanks, the tab, the line break and the
  // byte 0xA0 must all go.
  ResourceConfig r{"", " a\tb\n\xa0" "c "};
  EXPECT_EQ(*r.GetWithoutWithSpace(), "abc");
}

TEST(Flags, CommandLineTable) {
  // One or two dashes are equivalent, and a value may follow as the next argument or behind "=". A
  // help request ends with the same status 2 as an unknown flag, a missing value or a bad boolean.
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string config;
    bool clean;
  } cases[] = {
      {{}, 0, "", false},
      {{"-config", "a.yaml"}, 0, "a.yaml", false},
      {{"--config=b.toml", "-clean"}, 0, "b.toml", true},
      {{"-clean=false"}, 0, "", false},
      {{"-clean", "rest", "-bogus"}, 0, "", true},  // flags end at the first argument
      {{"-bogus"}, 2, "", false},
      {{"-config"}, 2, "", false},
      {{"-clean=maybe"}, 2, "", false},
      {{"-h"}, 2, "", false},
  };
  for (auto& c : cases) {
    // Unlike the argv of main, this one has no null pointer at the end, so the parser has to go by
    // argc.
    std::vector<char*> argv{const_cast<char*>("torvan")};
    // Points into the strings of the case itself, which c refers to and which outlive the call.
    for (auto& a : c.args) argv.push_back(a.data());
    StartupState s;
    // The captures keep the usage text of the failing cases out of the test's own output.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = ParseCommandLine(static_cast<int>(argv.size()), argv.data(), s);
    // The text is not needed, but this call is what ends the capture, and the next case could not
    // start one otherwise.
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc) << (c.args.empty() ? "" : c.args[0]);
    if (rc == 0) {
      EXPECT_EQ(s.config_flag, c.config);
      EXPECT_EQ(s.clean, c.clean);
    } else {
      EXPECT_NE(err.find("Usage of torvan:"), std::string::npos);
    }
  }
}

// Holds only while nothing in this process has loaded the shared record; no test here does.
// LoadedOnceUnderConcurrentCalls expects a host and a start time above zero after loading, so in
// one program with it this test would have to run first.
TEST(Accessors, BeforeLoading) {
  EXPECT_EQ(ClusterName(), "torvan");
  ServerState s = GetServerState();
  EXPECT_EQ(s.Host, "");
  EXPECT_EQ(s.ServerStartTime, 0);
  // Compares the whole text, which fixes the names and the order of the fields for anyone who
  // reads the state.
  EXPECT_EQ(s.ToJson(), R"({"host":"","version":"","server_start_time":0,"server_up_time_seconds":0})");
  // The variable alone is enough. The directory is one that does not exist, so neither this check
  // nor the next depends on whether the tests themselves run inside Kubernetes.
  EXPECT_EQ(checkIsKubernetes([](const char* n) -> const char* {
              return std::string_view(n) == "KUBERNETES_SERVICE_HOST" ? "10.0.0.1" : nullptr;
            }, "/nonexistent"), true);
  EXPECT_EQ(checkIsKubernetes([](const char*) -> const char* { return nullptr; }, "/nonexistent"), false);
}

TEST(JsonForm, KeysAndSecrets) {
  Config c = GetDefaultConfig();
  c.Authentication.JwtConfig->Key = "jwt-secret";
  c.Security.Key->Data = "tls-key";
  // Both texts are taken here and reused below, so they show the two secrets just set and the
  // client token made by GetDefaultConfig(), but not the changes made to c later.
  std::string full = ToJson(c, true), shown = ToJson(c, false);
  // Pins the spelling of a nested section: its own name begins with a capital while the fields
  // inside it begin with a small letter.
  EXPECT_NE(full.find(R"("Authentication":{"enable":false,"jwtConfig":{"key":"jwt-secret","filePath":"","signatureType":""},"type":"","config":""})"),
            std::string::npos) << full;
  // The pipe is a live object with no settings to show, so it appears as an empty object.
  EXPECT_NE(full.find(R"("MemoryPipe":{})"), std::string::npos);
  EXPECT_EQ(shown.find("jwt-secret"), std::string::npos);
  EXPECT_EQ(shown.find("tls-key"), std::string::npos);
  // The route credentials are in neither form.
  c.Cluster.Username = "route-user-planted";
  c.Cluster.Password = "route-pass-planted";
  // The route credentials are left out even of the form with secrets, and so is the key name
  // Username. The planted values resemble nothing else in the record, so finding one can only mean
  // that it was written.
  for (bool secrets : {true, false}) {
    std::string j = ToJson(c, secrets);
    EXPECT_EQ(j.find("route-user-planted"), std::string::npos);
    EXPECT_EQ(j.find("route-pass-planted"), std::string::npos);
    EXPECT_EQ(j.find("Username"), std::string::npos);
  }
  // The loopback client token is in neither form.
  ASSERT_FALSE(c.Broker.ClientToken.empty());
  EXPECT_EQ(full.find(c.Broker.ClientToken), std::string::npos);
  EXPECT_EQ(shown.find(c.Broker.ClientToken), std::string::npos);
  // Searching backwards from position 0 can match only at the very start, so this fixes how the
  // text begins and the order of the first keys. Host is empty because the host name is filled in
  // by the loader, which is not used here.
  EXPECT_EQ(full.rfind(R"({"Host":"","ConfigData":"","Api":{"Enable":true,"Port":8080,"MetricsPort":36742})", 0), 0u) << full;
  // Text that is not UTF-8 shows as U+FFFD; the JSON form never throws.
  c.Host = "h\xff";
  // Declared outside the macro, which runs its statement in a block of its own.
  std::string bad;
  ASSERT_NO_THROW(bad = ToJson(c, false));
  // The bytes EF BF BD are U+FFFD in UTF-8, standing where the lone FF byte was.
  EXPECT_NE(bad.find("\"Host\":\"h\xef\xbf\xbd\""), std::string::npos) << bad;
}

}  // namespace
}  // namespace torvan::config
