// `cmake --install` seen from outside: the programs installed into a fresh prefix serve from
// there in every mode, and say where a missing helper belongs.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/child_process.hpp"
#include "support/dicom_scp.hpp"
#include "support/eventually.hpp"
#include "support/mllp_peer.hpp"
#include "support/temp_dir.hpp"

namespace vorlent::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The limit is rounded up to whole seconds for run_tool, so a limit that is not a whole number of
// seconds is lengthened, never cut: 1500 ms becomes 2 s, not 1 s.
std::chrono::seconds tool_limit() {
  return std::chrono::ceil<std::chrono::seconds>(testing::limit_from_env("VORLENT_INSTALL_LIMIT_MS", 120s));
}

// /proc/<pid>/exe names the file the process is running now, so if the same pid has replaced its
// image with a helper, this returns the helper's path rather than the launcher's.
std::string exe_of(const ChildProcess& child) {
  return fs::read_symlink("/proc/" + std::to_string(child.pid()) + "/exe").string();
}

// The ASSERT here only returns from this helper, not from the calling test; stdout is shown when
// no exit comes within the limit, stderr when the status is not 0.
void stop(ChildProcess& child) {
  child.signal(SIGINT);
  const auto end = child.wait_exit(testing::limit_from_env("VORLENT_INSTALL_LIMIT_MS", 120s));
  ASSERT_TRUE(end.has_value()) << child.out();
  EXPECT_EQ(end->status, 0) << child.err();
}

TEST(Install, TheInstalledProgramsServeFromTheirPrefix) {
  TempDir prefix;
  TempDir home;
  std::string out;
  // Installs the existing build tree into an empty prefix; the tool's combined output is kept in
  // out and printed if the install fails.
  ASSERT_EQ(run_tool({VORLENT_CMAKE_COMMAND, "--install", VORLENT_BUILD_DIR, "--prefix", prefix.path().string()}, &out,
                     tool_limit()),
            0)
      << out;
  const fs::path vorlent = prefix / "bin" / "vorlent";
  const fs::path helpers = prefix / "libexec" / "vorlent";
  for (const auto& program : {vorlent, helpers / "vorlent-full", helpers / "vorlent-desktop"}) {
    EXPECT_TRUE(fs::is_regular_file(program)) << program;
  }

  {  // HL7 over MLLP, served by bin/vorlent itself.
    ChildProcess child(vorlent.string(), {"serve", "--local", "--port", "0"}, child_env(home.path()));
    const unsigned short port = listening_port(child);
    ASSERT_NE(port, 0) << child.out() << child.err();
    // For HL7 the pid still runs bin/vorlent itself, so no helper was involved.
    EXPECT_EQ(exe_of(child), vorlent.string());
    write_bytes(home / "message.hl7", hl7_result_message("INST0001"));
    ASSERT_EQ(run_tool({"mllp_send", "--port", std::to_string(port), "--loose", "--file", (home / "message.hl7").string(),
                        "127.0.0.1"},
                       &out, tool_limit()),
              0)
        << out;
    EXPECT_NE(out.find("MSA|AA|INST0001"), std::string::npos) << out;
    stop(child);
  }

  {  // DICOM, handed over to the installed vorlent-full.
    ChildProcess child(vorlent.string(), {"serve", "--local", "--format", "dicom", "--port", "0"},
                       child_env(home.path()));
    const unsigned short port = listening_port(child);
    ASSERT_NE(port, 0) << child.out() << child.err();
    // Same pid, now running the installed helper: the launcher replaced its own image instead of
    // starting a separate child.
    EXPECT_EQ(exe_of(child), (helpers / "vorlent-full").string());
    EXPECT_EQ(run_tool({"env", "TCP_NODELAY=1", "echoscu", "-aec", "VORLENT", "127.0.0.1", std::to_string(port)}, &out,
                       tool_limit()),
              0)
        << out;
    stop(child);
  }

  // Without the helper, the error names where it belongs.
  fs::remove(helpers / "vorlent-full");
  // With the helper gone no port is ever printed, so the test waits for the exit instead of for
  // listening_port.
  ChildProcess child(vorlent.string(), {"serve", "--local", "--format", "dicom", "--port", "0"},
                     child_env(home.path()));
  const auto end = child.wait_exit(testing::limit_from_env("VORLENT_INSTALL_LIMIT_MS", 120s));
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->status, 1);
  // The whole of stderr is compared, and it must name the helper's full path under the prefix
  // followed by the system error text.
  EXPECT_EQ(child.err(), "Error: cannot run " + (helpers / "vorlent-full").string() + ": No such file or directory\n");
}

}  // namespace
}  // namespace vorlent::test
