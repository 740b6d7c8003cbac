/*
 * Compares the generated command texts with exact expected strings, without contacting a target. A
 * change to quoting, option order or file names in those builders has to be repeated here.
 */
#include "deploy.h"

#include <gtest/gtest.h>

#include "base/unicode.h"

namespace brelk::desk {
namespace {

TEST(WindowsDeployment, CommandTextsQuoteTheReportedHome) {
  // The length pins the whole script cheaply: adding or dropping a single character fails here, so
  // the number must follow each intended edit that changes it.
  EXPECT_EQ(count_chars(kWindowsStopScript), 217u);
  EXPECT_TRUE(kWindowsStopScript.ends_with("; 'stopped'"));
  // The space shows that paths stay quoted, and the Cyrillic letters that they pass through
  // unchanged.
  const std::string home = "C:\\Users\\Анна Смит";
  // Each pair holds the built text first and the expected text second.
  const std::pair<std::string, std::string> cases[] = {
      {windows_port_check_script(9227),
       "if (Get-NetTCPConnection -LocalPort 9227 -State Listen -ErrorAction SilentlyContinue) "
       "{ 'LISTENING' } else { 'free' }"},
      {windows_task_command(home, 9300),
       "powershell -NoProfile -ExecutionPolicy Bypass -File \"C:\\Users\\Анна "
       "Смит\\brelk-desk-agent.ps1\" -Port 9300 -TokenFile \"C:\\Users\\Анна Смит\\brelk-desk.token\""},
      {windows_task_create_command(home, 9300),
       "schtasks /Create /TN brelk-desk-agent /TR \"powershell -NoProfile -ExecutionPolicy Bypass "
       "-File \\\"C:\\Users\\Анна Смит\\brelk-desk-agent.ps1\\\" -Port 9300 -TokenFile "
       "\\\"C:\\Users\\Анна Смит\\brelk-desk.token\\\"\" /SC ONCE /ST 00:00 /IT /F"},
      {windows_ready_file_command(home), "cmd /c type \"C:\\Users\\Анна Смит\\brelk-desk.out\""},
      {remote_file_path(home, kWindowsAgentFile), "C:/Users/Анна Смит/brelk-desk-agent.ps1"},
      {remote_file_path("/home/u", kUnixAgentFile), "/home/u/brelk-desk-agent.py"},
      {unix_port_check_command(9227),
       "sh -c 'ss -ltn 2>/dev/null | grep -q \":9227 \" && echo LISTENING || echo free'"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace brelk::desk
