/*
 * Checks the texts and values an install is built from, by comparing what the functions return
 * with literals written out in full. Quoting is tested in both directions: the exact quoted form,
 * and a small splitter that must give the original arguments back. The folder's access string is
 * built here with serviceSID, so that expectation is only as good as the SID test, which compares
 * against a fixed SID. The remaining tests cover the uninstall entry, the shortcut, the delayed
 * removal command and the message for a page that doesn't answer.
 */
#include "platform/install.h"

#include <gtest/gtest.h>

#include "platform/servicesid.h"
#include "platform/shortcut.h"

namespace velnor::platform {
namespace {

// Splits a command line the way the system's C runtime does, to check that quoting round-trips.
std::vector<std::string> splitCommandLine(const std::string& line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Blanks are skipped before this check, so trailing ones don't add an empty argument.
    if (i == line.size()) return out;
    std::string arg;
    bool quoted = false;
    // A blank ends the argument only outside quotes; an unclosed quote runs to the end of the
    // line.
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      if (line[i] == '\\') {
        // Backslashes are special only in a run that ends at a quote, so the whole run is counted
        // before anything is added.
        std::size_t n = 0;
        while (i < line.size() && line[i] == '\\') ++n, ++i;
        if (i < line.size() && line[i] == '"') {
          arg.append(n / 2, '\\');
          // An odd run makes the quote a literal character: three backslashes and a quote give one
          // backslash and a quote. After an even run the quote stays unread, and the next pass
          // takes it as a delimiter.
          if (n % 2) arg += line[i++];
        } else {
          arg.append(n, '\\');
        }
      } else if (line[i] == '"') {
        quoted = !quoted;
        ++i;
      } else {
        arg += line[i++];
      }
    }
    // Added even when empty, which is how a bare pair of quotes becomes an empty argument.
    out.push_back(arg);
  }
}

TEST(CommandLine, QuotesByTheSystemRules) {
  struct Case {
    std::string arg, quoted;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"install", "install"},
      {"--from-setup", "--from-setup"},
      {R"(C:\Velnor\velnor-server.exe)", R"(C:\Velnor\velnor-server.exe)"},
      {R"(C:\Program Files\Velnor Server\velnor-server.exe)", R"("C:\Program Files\Velnor Server\velnor-server.exe")"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(dir\)", R"(dir\)"},
      {R"(C:\with space\)", R"("C:\with space\\")"},
      {R"(a\b c)", R"("a\b c")"},
      {R"(\\server\share x)", R"("\\server\share x")"},
  };
  std::vector<std::string> all;
  for (const auto& c : cases) {
    EXPECT_EQ(quoteArg(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(splitCommandLine(quoteArg(c.arg)), std::vector<std::string>{c.arg}) << c.arg;
    all.push_back(c.arg);
  }
  // All cases on one line show that neighbours don't run together and that the empty first
  // argument isn't lost.
  EXPECT_EQ(splitCommandLine(joinArgs(all)), all);
  EXPECT_EQ(joinArgs({"install", "--from-setup", "x y"}), R"(install --from-setup "x y")");
}

TEST(ServiceSID, FromTheName) {
  EXPECT_EQ(serviceSID("TrustedInstaller"), "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
  EXPECT_EQ(serviceSID("TRUSTEDINSTALLER"), serviceSID("trustedInstaller"));
  EXPECT_NE(serviceSID("VelnorServer"), serviceSID("TrustedInstaller"));
  // Letters beyond ASCII are upper-cased too.
  EXPECT_EQ(serviceSID("d\xC3\xA9j\xC3\xA0"), serviceSID("D\xC3\x89J\xC3\x80"));
  // Upper-casing keeps the accents, so the plain letters are a different name.
  EXPECT_NE(serviceSID("d\xC3\xA9j\xC3\xA0"), serviceSID("DEJA"));
}

TEST(ServiceSettings, Texts) {
  EXPECT_EQ(serviceCommandLine(R"(C:\Program Files\Velnor Server\velnor-server.exe)"),
            R"("C:\Program Files\Velnor Server\velnor-server.exe" run)");
  // Quoted even without spaces, so the system never guesses where the path ends.
  EXPECT_EQ(serviceCommandLine(R"(C:\Velnor\velnor-server.exe)"), R"("C:\Velnor\velnor-server.exe" run)");
  // The account carries the same service name that the SID in the folder's access list is made
  // from; the two must change together.
  EXPECT_EQ(serviceAccount(), R"(NT SERVICE\VelnorServer)");
  // P keeps the parent folder's entries out, and OICI passes each entry on to files and
  // subfolders. SYSTEM and Administrators get full access, the service's own SID a narrower mask.
  EXPECT_EQ(dataFolderSDDL(), "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;" +
                                  serviceSID("VelnorServer") + ")");
}

TEST(UninstallEntry, Values) {
  const std::string exe = R"(C:\Program Files\Velnor Server\velnor-server.exe)";
  const std::string dir = R"(C:\Program Files\Velnor Server)";
  auto values = uninstallEntry(exe, dir, 10000000, "20270104");
  // Looks in values by reference, so after each reassignment below it reads the new entry. A
  // missing name fails the test and yields an empty value instead of stopping.
  auto get = [&](const std::string& name) {
    for (const auto& v : values) {
      if (v.name == name) return v;
    }
    ADD_FAILURE() << name;
    return registryValue{};
  };
  const std::pair<std::string, std::string> texts[] = {
      {"DisplayName", "Velnor Clinic Server"},
      {"Publisher", "Velnor Limited"},
      {"URLInfoAbout", "https://velnor.example"},
      {"DisplayVersion", "1.0.4"},
      {"DisplayIcon", exe},
      {"InstallLocation", dir},
      {"UninstallString", R"("C:\Program Files\Velnor Server\velnor-server.exe" uninstall)"},
      {"QuietUninstallString", R"("C:\Program Files\Velnor Server\velnor-server.exe" uninstall)"},
      {"InstallDate", "20270104"},
  };
  for (const auto& [name, text] : texts) {
    EXPECT_FALSE(get(name).isNumber) << name;
    EXPECT_EQ(get(name).text, text) << name;
  }
  // EstimatedSize is in units of 1024 bytes, rounded down: 10000000 / 1024 = 9765.6, so 9765.
  const std::pair<std::string, std::uint32_t> numbers[] = {
      {"NoModify", 1}, {"NoRepair", 1}, {"VersionMajor", 1}, {"VersionMinor", 0}, {"EstimatedSize", 9765}};
  for (const auto& [name, number] : numbers) {
    EXPECT_TRUE(get(name).isNumber) << name;
    EXPECT_EQ(get(name).number, number) << name;
  }
  // Nine texts and five numbers: with each found by name above, the count rules out extra or
  // repeated values.
  EXPECT_EQ(values.size(), 14u);
  values = uninstallEntry(exe, dir, std::nullopt, "20270104");
  // An unknown size still writes the value, as 0; get would report a failure if it were left out.
  EXPECT_EQ(get("EstimatedSize").number, 0u);
  values = uninstallEntry(exe, dir, 1023, "20270104");
  EXPECT_EQ(get("EstimatedSize").number, 0u);
}

TEST(Shortcut, ExactText) {
  EXPECT_EQ(shortcutText(8760, R"(C:\Program Files\Velnor Server\velnor-server.ico)"),
            "[InternetShortcut]\r\nURL=http://127.0.0.1:8760/\r\n"
            "IconFile=C:\\Program Files\\Velnor Server\\velnor-server.ico\r\nIconIndex=0\r\n");
}

TEST(DelayedRemoval, CommandLine) {
  // With /s, cmd strips just the first and last quote, so the quoted paths inside survive.
  // Thirteen pings about a second apart serve as a wait of some twelve seconds, because Windows
  // won't delete a program that is still running. The rmdir has no /s and so removes the folder
  // only if it is empty.
  EXPECT_EQ(delayedRemovalCommandLine(R"(C:\Program Files\Velnor Server\velnor-server.exe)",
                                      R"(C:\Program Files\Velnor Server)"),
            R"(cmd.exe /s /c "ping -n 13 127.0.0.1 >nul & del /f /q "C:\Program Files\Velnor Server\velnor-server.exe")"
            R"( & rmdir "C:\Program Files\Velnor Server"")");
}

// What the install says when the started service's page isn't there: what held the port, and
// whether the service runs all the same.
TEST(PageFailure, SaysWhatHeldThePort) {
  const std::string log = R"(C:\ProgramData\Velnor Server\velnor-server.log)";
  struct Case {
    pageAnswer page;
    std::string said;
  };
  // The last flag chooses between "the service started" and "the service is running", but only
  // when something is known to hold the port: the first two cases differ in that flag and read the
  // same.
  const Case cases[] = {
      {{false, "", false, false}, "the service started but its page isn't answering: see " + log},
      {{false, "", false, true}, "the service started but its page isn't answering: see " + log},
      {{false, R"(D:\other)", false, false},
       "the service started but its page isn't answering: another Velnor Server (data folder D:\\other) answers "
       "at http://127.0.0.1:8760; see " + log},
      {{false, R"(D:\other)", false, true},
       "the service is running, but its page couldn't start: another Velnor Server (data folder D:\\other) "
       "answers at http://127.0.0.1:8760; see " + log},
      {{false, "", true, false},
       "the service started but its page isn't answering: another program, not a Velnor Server, is using port "
       "8760; see " + log},
      {{false, "", true, true},
       "the service is running, but its page couldn't start: another program, not a Velnor Server, is using "
       "port 8760; see " + log},
  };
  for (const auto& c : cases) EXPECT_EQ(pageFailure(c.page, log), c.said);
}

}  // namespace
}  // namespace velnor::platform
