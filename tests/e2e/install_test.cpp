// The real program installing itself under the service manager, stopped, upgraded in place and
// removed again. Windows only: it runs under Wine in a prefix of its own, whose Program Files,
// registry and services it changes.
#include <windows.h>
#include <aclapi.h>
#include <knownfolders.h>
#include <sddl.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <io.h>
#include <optional>
#include <fstream>
#include <sstream>

#include "net/io.h"
#include "page/status.h"
#include "platform/fs.h"
#include "platform/install.h"
#include "platform/paths.h"
#include "platform/shortcut.h"
#include "platform/wintext.h"
#include "support/eventually.h"
#include "support/fakeapp.h"
#include "support/process.h"
#include "support/tempdir.h"

namespace velnor {
namespace {

using namespace std::chrono_literals;
using platform::u8Path;
using platform::widen;

struct Ran {
  std::optional<int> code;
  std::string out, err;
};

Ran run(const std::string& exe, const std::vector<std::string>& args) {
  test::Process p(exe, args);
  Ran r;
  r.code = p.wait(120s);
  r.out = p.out();
  r.err = p.err();
  return r;
}

std::string systemTool(const std::string& name) {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return platform::narrow(std::wstring(dir, n)) + "\\" + name;
}

std::string readFile(const std::string& path) {
  std::ifstream in(u8Path(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) { return GetFileAttributesW(u8Path(path).wstring().c_str()) != INVALID_FILE_ATTRIBUTES; }

// The service's state, 0 when there is no such service.
DWORD serviceState() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  SC_HANDLE svc = scm ? OpenServiceW(scm, L"VelnorServer", SERVICE_QUERY_STATUS) : nullptr;
  SERVICE_STATUS st{};
  const DWORD state = svc && QueryServiceStatus(svc, &st) ? st.dwCurrentState : 0;
  if (svc) CloseServiceHandle(svc);
  if (scm) CloseServiceHandle(scm);
  return state;
}

bool pageAnswers(const std::string& dataDir) {
  net::IoRuntime io(1);
  auto st = page::fetchStatus(io, 8760);
  return st && st->DataDir == dataDir;
}

std::string knownFolder(REFKNOWNFOLDERID id) {
  wchar_t* p = nullptr;
  std::string out;
  if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &p)) && p) out = platform::narrow(p);
  CoTaskMemFree(p);
  return out;
}

// Reads back every setting the install gives the service.
void expectServiceSettings() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  ASSERT_TRUE(scm);
  SC_HANDLE svc = OpenServiceW(scm, L"VelnorServer", SERVICE_QUERY_CONFIG);
  ASSERT_TRUE(svc);
  DWORD need = 0;
  QueryServiceConfigW(svc, nullptr, 0, &need);
  std::string buf(need, '\0');
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
  ASSERT_TRUE(QueryServiceConfigW(svc, cfg, need, &need));
  EXPECT_EQ(cfg->dwServiceType, DWORD(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(cfg->dwStartType, DWORD(SERVICE_AUTO_START));
  EXPECT_EQ(cfg->dwErrorControl, DWORD(SERVICE_ERROR_NORMAL));
  EXPECT_EQ(platform::narrow(cfg->lpBinaryPathName), "\"" + platform::installedExe() + "\" run");
  EXPECT_EQ(platform::narrow(cfg->lpServiceStartName), "NT SERVICE\\VelnorServer");
  EXPECT_EQ(platform::narrow(cfg->lpDisplayName), "Velnor Clinic Server");

  need = 0;
  QueryServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &need);
  std::string dbuf(need, '\0');
  ASSERT_TRUE(QueryServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, reinterpret_cast<BYTE*>(dbuf.data()), need, &need));
  EXPECT_EQ(platform::narrow(reinterpret_cast<SERVICE_DESCRIPTIONW*>(dbuf.data())->lpDescription),
            "Keeps your clinic's Velnor records on this computer.");

  // An automatic start that doesn't wait, where the service manager keeps the setting.
  SERVICE_DELAYED_AUTO_START_INFO delayed{};
  if (QueryServiceConfig2W(svc, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, reinterpret_cast<BYTE*>(&delayed),
                           sizeof delayed, &need)) {
    EXPECT_EQ(delayed.fDelayedAutostart, FALSE);
  }

  need = 0;
  QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, nullptr, 0, &need);
  std::string fbuf(need ? need : sizeof(SERVICE_FAILURE_ACTIONSW), '\0');
  if (QueryServiceConfig2W(svc, SERVICE_CONFIG_FAILURE_ACTIONS, reinterpret_cast<BYTE*>(fbuf.data()),
                           static_cast<DWORD>(fbuf.size()), &need)) {
    const auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(fbuf.data());
    // Wine's service manager keeps none of these; where it keeps them they must be ours.
    if (fa->cActions > 0) {
      EXPECT_EQ(fa->dwResetPeriod, 86400u);
      ASSERT_EQ(fa->cActions, 3u);
      const DWORD delays[] = {5000, 15000, 60000};
      for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(fa->lpsaActions[i].Type, SC_ACTION_RESTART);
        EXPECT_EQ(fa->lpsaActions[i].Delay, delays[i]);
      }
    }
  }
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
}

void expectUninstallEntry() {
  const std::string exe = platform::installedExe();
  std::error_code ec;
  const auto size = std::filesystem::file_size(u8Path(exe), ec);
  ASSERT_FALSE(ec);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(platform::kUninstallKey).c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
  // The day of the install, as YYYYMMDD: today's, or yesterday's for an install just before midnight.
  wchar_t day[16] = {};
  DWORD dayBytes = sizeof day - sizeof(wchar_t);
  ASSERT_EQ(RegQueryValueExW(key, L"InstallDate", nullptr, nullptr, reinterpret_cast<BYTE*>(day), &dayBytes),
            ERROR_SUCCESS);
  const std::string installDate = platform::narrow(day);
  auto localDay = [](std::int64_t daysAgo) {
    FILETIME utc{}, local{};
    GetSystemTimeAsFileTime(&utc);
    ULARGE_INTEGER t{{utc.dwLowDateTime, utc.dwHighDateTime}};
    t.QuadPart -= static_cast<ULONGLONG>(daysAgo) * 864000000000ULL;
    utc = {t.LowPart, t.HighPart};
    FileTimeToLocalFileTime(&utc, &local);
    SYSTEMTIME st{};
    FileTimeToSystemTime(&local, &st);
    return std::to_string(st.wYear * 10000 + st.wMonth * 100 + st.wDay);
  };
  EXPECT_TRUE(installDate == localDay(0) || installDate == localDay(1)) << installDate;
  for (const auto& v : platform::uninstallEntry(exe, platform::installDir(), size, installDate)) {
    wchar_t data[1024] = {};
    DWORD bytes = sizeof data, type = 0;
    ASSERT_EQ(RegQueryValueExW(key, widen(v.name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data), &bytes),
              ERROR_SUCCESS)
        << v.name;
    if (v.isNumber) {
      EXPECT_EQ(type, DWORD(REG_DWORD)) << v.name;
      EXPECT_EQ(*reinterpret_cast<DWORD*>(data), v.number) << v.name;
    } else {
      EXPECT_EQ(type, DWORD(REG_SZ)) << v.name;
      EXPECT_EQ(platform::narrow(data), v.text) << v.name;
    }
  }
  RegCloseKey(key);
}

// Under Wine this process's standard output stops reaching its reader once the service has been
// restarted by another program (standard error keeps working), so the report of a run goes to
// stderr. Set up only for a run: the list of tests must still come on standard output.
struct ReportToStderr : testing::Environment {
  void SetUp() override {
    std::fflush(stdout);
    (void)_dup2(_fileno(stderr), _fileno(stdout));
  }
};
testing::Environment* const reportToStderr = testing::AddGlobalTestEnvironment(new ReportToStderr);

std::string logText() { return readFile(platform::dataLogFile()); }

TEST(Install, InstallStopUpgradeUninstall) {
  const std::string exe = VELNOR_SERVER_BIN, data = platform::defaultDataDir();
  // A run cut short earlier may have left an install in this prefix: start from none.
  if (exists(platform::installedExe())) (void)run(exe, {"uninstall"});

  // Installed from the build folder: copied, created, started, and its page answers.
  Ran r = run(exe, {"install"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Velnor Clinic Server 1.0.4 is installed and running.\n"
                   "Link it: open http://127.0.0.1:8760 on this computer.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(serviceState(), DWORD(SERVICE_RUNNING));
  EXPECT_TRUE(pageAnswers(data));
  EXPECT_TRUE(readFile(platform::installedExe()) == readFile(exe));  // not printed: 24 MB
  expectServiceSettings();
  expectUninstallEntry();
  const auto shortcuts = platform::shortcutPaths();
  ASSERT_EQ(shortcuts.size(), 2u);
  EXPECT_EQ(shortcuts[0], knownFolder(FOLDERID_CommonPrograms) + "\\Velnor Clinic Server.url");
  EXPECT_EQ(shortcuts[1], knownFolder(FOLDERID_PublicDesktop) + "\\Velnor Clinic Server.url");
  for (const auto& s : shortcuts) {
    EXPECT_EQ(readFile(s), platform::shortcutText(8760, platform::installDir() + "\\velnor-server.ico")) << s;
  }
  EXPECT_EQ(readFile(platform::installDir() + "\\velnor-server.ico"), platform::shortcutIcon());
  EXPECT_EQ(platform::installedVersion(), "1.0.4");

  Ran status = run(exe, {"status"});
  EXPECT_EQ(status.code, 0) << status.out << status.err;
  EXPECT_NE(status.out.find("Data folder:  " + data + "\n"), std::string::npos) << status.out;

  // A stop request through the service manager's own tool ends it in order.
  Ran stop = run(systemTool("net.exe"), {"stop", "VelnorServer"});
  EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
  EXPECT_TRUE(test::eventually([] { return serviceState() == SERVICE_STOPPED; }, 30s));
  const std::string log = logText();
  EXPECT_NE(log.find(" stopping\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" stopped\n"), std::string::npos) << log;
  Ran start = run(systemTool("net.exe"), {"start", "VelnorServer"});
  EXPECT_EQ(start.code, 0) << start.out << start.err;
  EXPECT_TRUE(test::eventually([&] { return pageAnswers(data); }, 30s));

  // A second install upgrades in place: stopped, replaced, rewritten, started; the data stays.
  ASSERT_TRUE(exists(data + "\\records.db"));
  r = run(exe, {"install", "--from-setup"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Velnor Clinic Server 1.0.4 is installed and running.\n");
  EXPECT_EQ(serviceState(), DWORD(SERVICE_RUNNING));
  EXPECT_TRUE(pageAnswers(data));
  expectServiceSettings();

  // Removed by a copy outside the install folder: everything but the data folder goes at once. A
  // second uninstall finds nothing, says so, and still succeeds.
  const std::string said[] = {
      "Velnor Clinic Server is removed. The clinic's records and backups are still in " + data + ".\n",
      "Velnor Clinic Server isn't installed on this computer: there was nothing to remove. The clinic's records and "
      "backups are in " + data + ".\n"};
  for (int round = 0; round < 2; ++round) {
    r = run(exe, {"uninstall"});
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(r.out, said[round]);
    EXPECT_EQ(serviceState(), 0u);
    HKEY key = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(platform::kUninstallKey).c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    for (const auto& s : shortcuts) EXPECT_FALSE(exists(s)) << s;
    EXPECT_FALSE(exists(platform::installDir() + "\\velnor-server.ico"));
    EXPECT_FALSE(exists(platform::installedExe()));
    EXPECT_FALSE(exists(platform::installDir()));
    EXPECT_TRUE(exists(data + "\\records.db"));
    EXPECT_EQ(platform::installedVersion(), "");
  }
}

TEST(Install, NoStartBesideAForegroundServerAndTheInstalledCopyRemovingItself) {
  Ran r = run(VELNOR_SERVER_BIN, {"install", "--no-start"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(serviceState(), DWORD(SERVICE_STOPPED));
  ASSERT_TRUE(exists(platform::installedExe()));

  // A server already running in the foreground for the same data folder: the service starts,
  // refuses to run beside it and stops with its own exit code 1, the reason in the log.
  {
    test::Process fg(VELNOR_SERVER_BIN, {"run"});
    ASSERT_TRUE(fg.waitForOut(" page at http://127.0.0.1:8760\n", 60s)) << fg.out() << fg.err();
    Ran start = run(systemTool("sc.exe"), {"start", "VelnorServer"});
    EXPECT_EQ(start.code, 0) << start.out << start.err;
    SERVICE_STATUS st{};
    EXPECT_TRUE(test::eventually(
        [&] {
          SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
          SC_HANDLE svc = scm ? OpenServiceW(scm, L"VelnorServer", SERVICE_QUERY_STATUS) : nullptr;
          const bool stopped = svc && QueryServiceStatus(svc, &st) && st.dwCurrentState == SERVICE_STOPPED;
          if (svc) CloseServiceHandle(svc);
          if (scm) CloseServiceHandle(scm);
          return stopped;
        },
        30s));
    EXPECT_EQ(st.dwWin32ExitCode, DWORD(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(st.dwServiceSpecificExitCode, 1u) << "a failed start's one code, whatever stopped it";
    EXPECT_NE(logText().find("Velnor Server is already running for " + platform::defaultDataDir() + " (version 1.0.4)"),
              std::string::npos)
        << logText();
    fg.signal(SIGINT);
    EXPECT_EQ(fg.wait(30s), 0);
  }

  // The installed program can't delete its own file while it runs: a delayed command does.
  r = run(platform::installedExe(), {"uninstall"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(serviceState(), 0u);
  EXPECT_TRUE(test::eventually([] { return !exists(platform::installDir()); }, 90s));
}

// Another program on the page's port keeps the service's page off it: the install is done and says
// what holds the port, and so do the status command and the double-click, which opens no browser
// on that other page. The same install with the port free brings the page.
TEST(Install, SomethingElseOnThePagesPort) {
  const std::string exe = VELNOR_SERVER_BIN, data = platform::defaultDataDir();
  const std::string log = data + "\\velnor-server.log";
  test::TempDir other;
  enum class On { webServer, silent, otherFolder };
  struct Case {
    const char* name;
    On on;
    std::string why;      // after "... is installed and running, but its page couldn't start: "
    std::string service;  // the status command's line that says so
  };
  const std::string notVelnor = "another program, not a Velnor Server, is using port 8760";
  const Case cases[] = {
      {"a web server", On::webServer, notVelnor,
       "Service:      running, but its page couldn't start: " + notVelnor + "\n"},
      {"a program that never answers", On::silent, notVelnor,
       "Service:      running, but its page couldn't start: " + notVelnor + "\n"},
      {"another folder's server", On::otherFolder,
       "another Velnor Server (data folder " + other.str() + ") answers at http://127.0.0.1:8760",
       "Service:      running (version 1.0.4)\n              The server for " + data +
           " is running too, but its page couldn't start on port 8760.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<test::FakeApp> web;
    std::optional<net::IoRuntime> io;
    std::optional<boost::asio::ip::tcp::acceptor> silent;
    std::optional<test::Process> fg;
    if (c.on == On::webServer) {
      test::FakeApp::Options opt;
      opt.port = 8760;
      web.emplace(opt);
      web->onHttp([](const test::Asked&) {
        test::HttpReply r;
        r.status = 404;
        r.headers = {{"Content-Type", "text/html"}};
        r.body = "<html>Not here</html>";
        return r;
      });
    } else if (c.on == On::silent) {
      // Listens and never accepts: a connection opens, and nothing ever answers on it.
      io.emplace(1);
      silent.emplace(io->context(), boost::asio::ip::tcp::endpoint{boost::asio::ip::make_address_v4("127.0.0.1"), 8760});
    } else {
      fg.emplace(exe, std::vector<std::string>{"run", "--data", other.str()});
      ASSERT_TRUE(fg->waitForOut(" page at http://127.0.0.1:8760\n", 60s)) << fg->out() << fg->err();
    }
    const std::string shutOut = "Velnor Clinic Server 1.0.4 is installed and running, but its page couldn't start: " +
                                c.why + ". It tries again every 30 s; see " + log + ".\n";
    Ran r = run(exe, {"install"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, shutOut);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(serviceState(), DWORD(SERVICE_RUNNING)) << "it runs, trying its page again";
    // Double-clicked: the same words, the window kept open (Enter closes it), no browser.
    test::Process clicked(exe, {}, {}, "\n");
    EXPECT_EQ(clicked.wait(120s), 1);
    EXPECT_EQ(clicked.out(), "Velnor Clinic Server 1.0.4\n\nOpening http://127.0.0.1:8760 ...\n" + shutOut +
                                 "\nPress Enter to close.");
    Ran status = run(exe, {"status"});
    EXPECT_EQ(status.code, c.on == On::otherFolder ? 0 : 1);
    EXPECT_NE(status.out.find(c.service), std::string::npos) << status.out;

    // Stopped before the port is let go, so that the next case finds it free to take.
    Ran stop = run(systemTool("net.exe"), {"stop", "VelnorServer"});
    EXPECT_EQ(stop.code, 0) << stop.out << stop.err;
    EXPECT_TRUE(test::eventually([] { return serviceState() == SERVICE_STOPPED; }, 30s));
    if (fg) {
      fg->signal(SIGINT);
      EXPECT_EQ(fg->wait(30s), 0);
    }
  }
  // The same install again, the port free: the service is started and its page answers.
  Ran r = run(exe, {"install", "--from-setup"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(serviceState(), DWORD(SERVICE_RUNNING));
  EXPECT_TRUE(pageAnswers(data));
  r = run(exe, {"uninstall"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
}

void setInstalledVersion(const std::string& version) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, widen(platform::kUninstallKey).c_str(), 0, KEY_SET_VALUE, &key),
            ERROR_SUCCESS);
  const std::wstring v = widen(version);
  EXPECT_EQ(RegSetValueExW(key, L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                           static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  RegCloseKey(key);
}

// Installed but stopped, the double-click starts the service and opens its page. A newer version
// installed is never replaced unasked, by install or by double-click; install --downgrade does it.
TEST(Install, AStoppedServiceIsStartedAndADowngradeIsRefused) {
  const std::string exe = VELNOR_SERVER_BIN, data = platform::defaultDataDir();
  Ran r = run(exe, {"install", "--no-start"});
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  ASSERT_EQ(serviceState(), DWORD(SERVICE_STOPPED));
  {
    test::Process clicked(exe, {});
    EXPECT_EQ(clicked.wait(120s), 0) << clicked.out() << clicked.err();
    EXPECT_EQ(clicked.out(), "Velnor Clinic Server 1.0.4\n\nIts service isn't running: starting it...\n"
                             "Opening http://127.0.0.1:8760 ...\n");
    EXPECT_EQ(serviceState(), DWORD(SERVICE_RUNNING));
    EXPECT_TRUE(pageAnswers(data));
  }

  setInstalledVersion("1.0.10");
  const std::string refusal = "Velnor Clinic Server 1.0.10 is installed on this computer, newer than this program "
                              "(1.0.4): nothing was changed. To install 1.0.4 over it all the same, run velnor-server "
                              "install --downgrade.\n";
  r = run(exe, {"install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, refusal);
  {
    test::Process clicked(exe, {}, {}, "\n");
    EXPECT_EQ(clicked.wait(120s), 1);
    EXPECT_EQ(clicked.out(), "Velnor Clinic Server 1.0.4\n\n" + refusal + "\nPress Enter to close.");
  }
  EXPECT_EQ(platform::installedVersion(), "1.0.10") << "nothing was changed";
  EXPECT_EQ(serviceState(), DWORD(SERVICE_RUNNING));

  r = run(exe, {"install", "--downgrade", "--from-setup"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "Velnor Clinic Server 1.0.4 is installed and running.\n");
  EXPECT_EQ(platform::installedVersion(), "1.0.4");
  r = run(exe, {"uninstall"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
}

// A step of the install that the system refuses says which step and the system's words, nothing
// more: here another service already carries the display name.
TEST(Install, AStepTheSystemRefusesSaysTheStepAndTheSystemsWords) {
  const std::string exe = VELNOR_SERVER_BIN;
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_TRUE(scm);
  SC_HANDLE decoy = CreateServiceW(scm, L"VelnorDecoy", L"Velnor Clinic Server", SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                   L"C:\\decoy.exe", nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(decoy) << GetLastError();
  Ran r = run(exe, {"install", "--no-start"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Couldn't install: creating the service: " +
                       platform::windowsError(ERROR_DUPLICATE_SERVICE_NAME).text() + "\n");
  EXPECT_EQ(serviceState(), 0u);
  DeleteService(decoy);
  CloseServiceHandle(decoy);
  CloseServiceHandle(scm);

  r = run(exe, {"install", "--no-start"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  r = run(exe, {"uninstall"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
}

}  // namespace
}  // namespace velnor

namespace velnor {
namespace {

bool underWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// The event log source's message file, empty when the source isn't registered.
std::string eventSourceFile() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Velnor Server", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return "";
  }
  wchar_t file[MAX_PATH] = {};
  DWORD bytes = sizeof file;
  RegQueryValueExW(key, L"EventMessageFile", nullptr, nullptr, reinterpret_cast<BYTE*>(file), &bytes);
  RegCloseKey(key);
  return platform::narrow(file);
}

TEST(Install, AServiceThatCantStartIsNotRunningAndTheInstallSaysWhy) {
  const std::string exe = VELNOR_SERVER_BIN, data = platform::defaultDataDir();
  // A folder where the log file goes: the server's start-up fails before it has a log to say so.
  const auto inTheWay = u8Path(data) / "velnor-server.log";
  std::filesystem::create_directories(u8Path(data));
  std::filesystem::remove(inTheWay);  // an earlier test's log
  std::filesystem::create_directory(inTheWay);
  Ran r = run(exe, {"install"});
  const DWORD state = serviceState();
  std::filesystem::remove(inTheWay);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(state, DWORD(SERVICE_STOPPED)) << "never reported running";
  EXPECT_EQ(eventSourceFile(), platform::installedExe()) << "the event log's source, with the program's messages";
  if (underWine()) {
    // Wine keeps no event log to read the service's entry back from: the install names where it is.
    // The exit code is a failed start's one code; the kind is in the event log and the log.
    EXPECT_EQ(r.err, "Couldn't install: the service couldn't start (it stopped with exit code 1): see the Application "
                     "event log (source \"Velnor Server\") and " + data + "\\velnor-server.log\n");
  } else {
    EXPECT_TRUE(r.err.starts_with("Couldn't install: the service couldn't start: can't open the log: ")) << r.err;
  }

  // With the way clear, the same install starts the service; the uninstall removes the source.
  r = run(exe, {"install", "--from-setup"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(serviceState(), DWORD(SERVICE_RUNNING));
  r = run(exe, {"uninstall"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_EQ(eventSourceFile(), "");
}

}  // namespace
}  // namespace velnor
