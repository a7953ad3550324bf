// ProcessTest.cc - qmr-datastored as a program: its command line, its start-up refusals with
// their messages and exit codes, its ready line and name binding (never taken from a server
// that runs), its stop on SIGTERM and SIGINT, and garbage on its GIOP port.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include <omniORB4/Naming.hh>

#include "DataStoreFixture.h"
#include "qmr/util/Lookup.h"

namespace qmr_test {
namespace {

namespace fs = std::filesystem;

bool bound(const std::string& name) {
  try {
    CORBA::Object_var obj = qmr_util::raw_lookup(name);
    return !CORBA::is_nil(obj.in());
  } catch (const CORBA::Exception&) {
    return false;
  }
}

// A TCP socket on 127.0.0.1: listening on a free port when `port` is 0, else connected to it.
int loopbackSocket(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto* sa = reinterpret_cast<sockaddr*>(&addr);
  bool ok = port == 0 ? ::bind(fd, sa, sizeof addr) == 0 && ::listen(fd, 8) == 0
                      : ::connect(fd, sa, sizeof addr) == 0;
  EXPECT_TRUE(fd >= 0 && ok) << "socket on 127.0.0.1:" << port << ": " << std::strerror(errno);
  return fd;
}

using ProcessTest = DataStoreTest;

TEST_F(ProcessTest, HelpDocumentsEveryFlagAndBadCommandLinesExitWith2) {
  ExitedRun help = runToExit(dir_, {"--help"});
  EXPECT_EQ(help.exitCode, 0);
  for (const char* flag : {"--db", "--name", "--ior-file", "--max-transaction",
                           "--max-transaction-bytes", "--max-sessions", "--max-sessions-per-client",
                           "--max-pending-bytes", "--max-request-memory", "--session-timeout",
                           "--max-key-bytes", "--max-value-bytes", "--max-message-bytes",
                           "--busy-timeout", "--log-level", "--help", "-ORBendPoint", "SIGTERM"}) {
    EXPECT_NE(help.output.find(flag), std::string::npos) << flag;
  }
  const std::string db = dir_.file("a.db");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--db", db, "--bogus"}, "unknown option '--bogus'"},
      {{"--db", db, "--max-transaction", "ten"},
       "--max-transaction needs a whole number >= 1, not 'ten'"},
      {{"--db", db, "--session-timeout", "-1"}, "--session-timeout needs a number of seconds >= 0"},
      {{"--db", db, "--log-level", "loud"}, "--log-level needs one of"},
      {{"--name", "x"}, "--db is required"},
      {{"--db"}, "--db needs a value"},
      {{"--db", db, "stray"}, "unexpected argument 'stray'"},
  };
  for (const Case& c : cases) {
    ExitedRun run = runToExit(dir_, c.args);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Try 'qmr-datastored --help'"), std::string::npos) << run.output;
  }
}

// Every user can read a command line (ps, /proc/PID/cmdline): a password there is refused
// before anything runs, in any of the forms libpq reads, and the message names the ways that
// keep it private. A connection string of keywords is PostgreSQL's, never a file name.
TEST_F(ProcessTest, APasswordInDbIsRefusedAndAKeywordStringIsNotAFileName) {
  for (const std::string& db :
       {std::string("postgresql://qmr:s3cret@127.0.0.1:1/postgres"),
        std::string("postgres://qmr@127.0.0.1:1/postgres?sslmode=disable&password=s3cret"),
        std::string("postgresql://qmr@127.0.0.1:1/postgres?pass%77ord=s3cret"),
        std::string("host=127.0.0.1 port=1 dbname=postgres password=s3cret"),
        std::string("host=127.0.0.1 password = 's3cret' dbname=postgres")}) {
    SCOPED_TRACE(db);
    ExitedRun run = runToExit(dir_, {"--db", db});
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("--db holds a password"), std::string::npos) << run.output;
    for (const char* way : {"~/.pgpass", "PGPASSFILE", "service=NAME", "EnvironmentFile="}) {
      EXPECT_NE(run.output.find(way), std::string::npos) << way;
    }
    EXPECT_EQ(run.output.find("s3cret"), std::string::npos) << run.output;
  }
  // Without a password it is a PostgreSQL database, here one that cannot be reached: nothing
  // named after the string is created where the server runs, and the log names it.
  const std::string keywords = "host=127.0.0.1 port=1 dbname=postgres user=qmr";
  ExitedRun run = runToExit(dir_, {"--db", keywords, "--busy-timeout", "2000"});
  EXPECT_EQ(run.exitCode, 3) << run.output;
  EXPECT_NE(run.output.find("port=1"), std::string::npos) << run.output;
  EXPECT_FALSE(std::filesystem::exists(keywords));
  EXPECT_FALSE(std::filesystem::exists(dir_.file(keywords)));
  // A file whose name merely holds '=' is still a file.
  const std::string odd = dir_.file("a=b.db");
  ExitedRun file = runToExit(
      dir_, {"--db", odd, "-ORBInitRef", "NameService=corbaloc::127.0.0.1:1/NameService"});
  EXPECT_TRUE(std::filesystem::exists(odd)) << file.output;
}

TEST_F(ProcessTest, UnusableDatabaseOrNamingServiceIsReportedWithItsExitCode) {
  // A regular file where the folder should be: not even root can create the database there.
  std::ofstream(dir_.file("plain-file")) << "x";
  const std::string initRef = Stack::instance().naming().initRef();
  ExitedRun run = runToExit(dir_, {"--db", dir_.file("plain-file/x.db"), "-ORBInitRef", initRef});
  EXPECT_EQ(run.exitCode, 3) << run.output;
  EXPECT_NE(run.output.find("cannot open database " + dir_.file("plain-file/x.db")),
            std::string::npos)
      << run.output;

  // Nothing listens on the port; then a port that accepts connections but never answers, like
  // a hung naming service, which must not hang the start-up.
  int silentFd = loopbackSocket(0);
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(silentFd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  for (int port : {freeLoopbackPort(), static_cast<int>(ntohs(addr.sin_port))}) {
    std::string at = "corbaloc::127.0.0.1:" + std::to_string(port) + "/NameService";
    auto started = std::chrono::steady_clock::now();
    run = runToExit(dir_, {"--db", dir_.file("n.db"), "-ORBInitRef", "NameService=" + at,
                           "-ORBclientCallTimeOutPeriod", "500"});
    EXPECT_EQ(run.exitCode, 4) << run.output;
    EXPECT_NE(run.output.find("cannot reach the Naming Service at " + at), std::string::npos)
        << run.output;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  ::close(silentFd);
}

// Each damage must stop the server at start-up with a message naming the file, and leave the
// file byte for byte as it was for the operator to look at.
TEST_F(ProcessTest, DamagedOrTornDatabaseIsRefusedAndLeftAsItWas) {
  startServer();
  std::vector<Put> puts;
  for (int i = 0; i < 2000; ++i) puts.push_back({"key" + std::to_string(i), std::string(200, 'v')});
  commitAll(puts);
  ASSERT_EQ(server_->stop(), 0);  // a clean stop: everything is in the main file
  const std::string db = server_->dbPath();
  const std::string pristine = readAll(db);
  ASSERT_GT(pristine.size(), 100000u);
  auto writeAt = [&db](std::streamoff offset, const std::string& bytes) {
    std::fstream f(db, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(offset);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  const std::pair<const char*, std::function<void()>> damages[] = {
      {"a header that is not a database", [&] { writeAt(0, "this is not an SQLite file!!"); }},
      {"a file torn at half its length", [&] { fs::resize_file(db, pristine.size() / 2 + 123); }},
      {"pages overwritten in the middle",
       [&] { writeAt(pristine.size() / 2, std::string(8192, '\x5a')); }},
  };
  for (const auto& [what, apply] : damages) {
    SCOPED_TRACE(what);
    std::ofstream(db, std::ios::binary | std::ios::trunc) << pristine;
    fs::remove(db + "-wal");
    fs::remove(db + "-shm");
    apply();
    const std::string damaged = readAll(db);
    ExitedRun run =
        runToExit(dir_, {"--db", db, "-ORBInitRef", Stack::instance().naming().initRef()});
    EXPECT_EQ(run.exitCode, 3) << run.output;
    EXPECT_NE(run.output.find("database " + db + " is damaged"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("refusing to start"), std::string::npos) << run.output;
    EXPECT_TRUE(readAll(db) == damaged) << "the damaged file was changed";
  }
}

TEST_F(ProcessTest, ReadyLineBindingNoTakeoverOfARunningServersNameAndStopSignals) {
  startServer({"--log-level", "info"});
  const std::string name = testName();
  EXPECT_TRUE(logHas("qmr-datastored: ready, DataStore bound as '" + name + "', database " +
                     server_->dbPath()));
  EXPECT_TRUE(
      logHas("limits: 10000 keys and 268435456 bytes per transaction, 1024 sessions (64 per "
             "client), 3600 s idle, key 4096 bytes, value 1048576 bytes, message 8388608 bytes, "
             "1073741824 bytes pending in all, 268435456 bytes of requests at once"))
      << "the defaults the README documents";
  ASSERT_TRUE(bound(name));
  CORBA::Object_var obj = qmr_util::raw_lookup(name);
  EXPECT_TRUE(obj->_is_equivalent(store_.in())) << "the name refers to this server";

  // A second server under the same name while the first runs refuses (status 5), before it
  // opens an endpoint, and the name stays the first one's.
  ExitedRun second = runToExit(dir_, {"--db", dir_.file("second.db"), "--name", name,
                                      "-ORBInitRef", Stack::instance().naming().initRef()});
  EXPECT_EQ(second.exitCode, 5) << second.output;
  EXPECT_NE(second.output.find("the name '" + name + "' is bound to another server that is "
                               "running; refusing to take it over"),
            std::string::npos)
      << second.output;
  obj = qmr_util::raw_lookup(name);
  EXPECT_TRUE(obj->_is_equivalent(store_.in())) << "the name still refers to the first server";
  for (const char* suffix : {"", "-wal", "-shm"}) {
    struct stat st;
    EXPECT_NE(::lstat((dir_.file("second.db") + suffix).c_str(), &st), 0)
        << "the refused server left the database file it made: second.db" << suffix;
  }

  // Another server, under a name of its own.
  DataStoreServer other;
  TempDir otherDir("qmr-datastored-other");
  DataStoreServer::Options options;
  options.name = name + "Other";
  other.start(otherDir.path(), Stack::instance().naming(), options);
  CORBA::Object_var otherRef = Stack::instance().orb()->string_to_object(other.ior().c_str());
  // A session that the first server started is not the other one's to end.
  ClientCore::DataStoreSession_var mine = newSession();
  mine->set(entries({{"b", "2"}}));
  ClientCore::DataStore_var otherStore = ClientCore::DataStore::_narrow(otherRef.in());
  otherStore->endSession(mine.in());
  EXPECT_EQ(read1(mine, "b"), Value("2"));

  // A member of the access group points the name at the other server; SIGTERM: the first one
  // exits 0 and leaves that binding alone.
  CORBA::Object_var nsObj = Stack::instance().orb()->resolve_initial_references("NameService");
  CosNaming::NamingContextExt_var root = CosNaming::NamingContextExt::_narrow(nsObj.in());
  CosNaming::Name_var path = root->to_name(name.c_str());
  root->rebind(path.in(), otherRef.in());
  int status = server_->stop();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  obj = qmr_util::raw_lookup(name);
  EXPECT_TRUE(obj->_is_equivalent(otherRef.in()));
  EXPECT_TRUE(logHas("name '" + name + "' no longer refers to this server; left as it is"));

  // The other server dies (SIGKILL): a binding whose server is gone is taken over.
  other.kill9();
  DataStoreServer newer;
  TempDir newerDir("qmr-datastored-newer");
  options.name = name;
  options.extraArgs = {"--log-level", "warning"};
  newer.start(newerDir.path(), Stack::instance().naming(), options);
  CORBA::Object_var newerRef = Stack::instance().orb()->string_to_object(newer.ior().c_str());
  obj = qmr_util::raw_lookup(name);
  EXPECT_TRUE(obj->_is_equivalent(newerRef.in()));

  // SIGINT: the newer one exits 0 and unbinds its own name.
  ::kill(newer.process().pid(), SIGINT);
  status = newer.process().wait(10000);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(bound(name));
  std::string log = newer.process().log();
  EXPECT_NE(log.find("qmr-datastored: ready"), std::string::npos) << log;
  EXPECT_EQ(log.find("INFO "), std::string::npos) << "info lines are below --log-level warning";
}

std::string giopHeader(char type, uint32_t size, char flags = 0) {
  std::string h = std::string("GIOP\x01\x02", 6) + flags + type;  // big-endian unless flags & 1
  for (int shift = 24; shift >= 0; shift -= 8) h += static_cast<char>((size >> shift) & 0xff);
  return h;
}

TEST_F(ProcessTest, MalformedGiopBytesAreRefusedAndOtherClientsGoOn) {
  const int port = freeLoopbackPort();
  startServer({"-ORBendPoint", "giop:tcp:127.0.0.1:" + std::to_string(port)});
  ClientCore::DataStoreSession_var s = newSession();
  s->set(entries({{"a", "1"}}));
  std::mt19937 rng(20261205);
  auto randomBytes = [&rng](size_t n) {
    std::string bytes(n, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0xff);
    return bytes;
  };
  std::vector<std::pair<std::string, std::string>> cases = {
      {"an HTTP request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
      {"an unknown GIOP version", std::string("GIOP\x09\x09\x00\x00\x00\x00\x00\x04", 12) + "abcd"},
      {"an unknown message type", giopHeader(42, 8) + randomBytes(8)},
      {"a Request with a garbage body", giopHeader(0, 64) + randomBytes(64)},
      {"a little-endian Request, 1 GB announced", giopHeader(0, 0x40, 1) + randomBytes(64)},
      {"a Request announcing 2 GB", giopHeader(0, 0x7fffffff) + randomBytes(256)},
      {"a LocateRequest cut short", giopHeader(3, 100) + randomBytes(10)},
      {"a fragment without a start", giopHeader(7, 16) + randomBytes(16)},
      {"half a header", "GIOP\x01"},
  };
  for (int i = 0; i < 30; ++i) {
    cases.emplace_back("random bytes #" + std::to_string(i), randomBytes(1 + rng() % 2000));
    uint32_t size = 1 + rng() % 512;
    cases.emplace_back("random message body #" + std::to_string(i),
                       giopHeader(static_cast<char>(rng() % 8), size) + randomBytes(size));
  }
  for (const auto& [what, bytes] : cases) {
    SCOPED_TRACE(what);
    int fd = loopbackSocket(port);
    // The server may close the connection while this still writes; that is a refusal too.
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    // Refused: a GIOP Reply, CloseConnection or MessageError and/or the connection closed;
    // never a silent hang.
    std::string answer;
    bool closed = false;
    pollfd p{fd, POLLIN, 0};
    while (!closed && ::poll(&p, 1, 5000) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      closed = n <= 0;
      if (n > 0) answer.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    bool giopRefusal = answer.size() >= 12 && answer.compare(0, 4, "GIOP") == 0 &&
                       (answer[7] == 1 || answer[7] == 5 || answer[7] == 6);
    EXPECT_TRUE(closed || giopRefusal) << "answer of " << answer.size() << " bytes";
    ASSERT_TRUE(server_->running()) << serverLog();
  }

  // A connection that sent half a header and stays open must not block other clients.
  int stalled = loopbackSocket(port);
  (void)::send(stalled, "GIO", 3, MSG_NOSIGNAL);
  EXPECT_EQ(read1(s, "a"), Value("1")) << "the session of a well-behaved client goes on";
  s->commit();
  ClientCore::DataStoreSession_var other = newSession();
  EXPECT_EQ(read1(other, "a"), Value("1"));
  ::close(stalled);
  EXPECT_TRUE(logHas("Input message is not a GIOP message"));
  EXPECT_TRUE(logHas("Detected GIOP 1.2 protocol error in input message"));
  EXPECT_TRUE(logHas("WARNING a request was refused with MARSHAL (MARSHAL_"));
}

}  // namespace
}  // namespace qmr_test
