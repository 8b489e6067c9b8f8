/*
 * Drives parse_command_line and role_of over a table of argument lists, turning each into the role
 * that would run or the refusal text. It then checks dispatch_program end to end with stub roles.
 * The stubs record what ran and return distinct codes, so the test can see that the role's result
 * becomes the exit code, that usage errors reach only the error stream, and that --id runs no role
 * and writes to the output.
 */
#include "startup/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "startup/startup.h"

namespace hoplark::host {
namespace {

struct Case {
  std::vector<std::string_view> args;
  std::string expected;  // the role that runs, or the message
};

// What the entry does with a line: the role it dispatches to (with the
// helper's pipe name) or the refusal.
std::string outcome(std::span<const std::string_view> args) {
  auto line = parse_command_line(args);
  if (!line) return "refused: " + line.error();
  switch (role_of(*line)) {
    case Role::ForgetEverything:
      return "forget";
    case Role::Helper:
      return "helper " + *line->helper_pipe;
    case Role::Service:
      return "service";
    case Role::Pair:
      return "pair";
    case Role::Id:
      return "id";
    case Role::UserApp:
      return "app";
  }
  // Reached only if role_of returns a value outside the enumerators.
  return "?";
}

TEST(CommandLineTest, RolesAndRefusals) {
  // Repeating a role flag is accepted, except --forget-everything. --helper takes the next
  // argument as its pipe, even - or an empty one, unless it starts with --, and the last --helper
  // wins. Mixed roles name one flag whatever the order, by the priority forget, helper, service,
  // pair. Unknown arguments match exactly and the first is reported, but --fake and --fake-helper
  // are reported before anything else, with --fake ahead of --fake-helper.
  const std::vector<Case> cases = {
      {{}, "app"},
      {{"--service"}, "service"},
      {{"--service", "--service"}, "service"},
      {{"--pair", "--pair"}, "pair"},
      {{"--id", "--id"}, "id"},
      {{"--forget-everything"}, "forget"},
      {{"--helper", "hoplark-abc"}, "helper hoplark-abc"},
      {{"--helper", "-"}, "helper -"},
      {{"--helper", ""}, "helper "},
      {{"--helper", "one", "--helper", "two"}, "helper two"},
      {{"--helper"}, "refused: --helper needs a pipe"},
      {{"--helper", "--service"}, "refused: --helper needs a pipe"},
      {{"--helper", "--x"}, "refused: --helper needs a pipe"},
      {{"--id", "--pair"}, "refused: --pair goes alone"},
      {{"--pair", "--id"}, "refused: --pair goes alone"},
      {{"--pair", "--service"}, "refused: --service goes alone"},
      {{"--service", "--id"}, "refused: --service goes alone"},
      {{"--helper", "p", "--id"}, "refused: --helper goes alone"},
      {{"--service", "--helper", "p"}, "refused: --helper goes alone"},
      {{"--forget-everything", "--forget-everything"}, "refused: --forget-everything goes alone"},
      {{"--helper", "p", "--forget-everything"}, "refused: --forget-everything goes alone"},
      {{"--forget-everything", "--service"}, "refused: --forget-everything goes alone"},
      {{"--Service"}, "refused: unknown argument: --Service"},
      {{"--service=1"}, "refused: unknown argument: --service=1"},
      {{"-s"}, "refused: unknown argument: -s"},
      {{"--service", "extra", "--bogus"}, "refused: unknown argument: extra"},
      {{"-"}, "refused: unknown argument: -"},
      {{"bogus", "--fake"}, "refused: Hoplark: --fake is only in a Mac build with the fake feature"},
      {{"--fake-helper", "--fake"}, "refused: Hoplark: --fake is only in a Mac build with the fake feature"},
      {{"--helper", "--fake-helper"}, "refused: Hoplark: --fake-helper is only in a Mac build with the fake feature"},
      {{"--id", "--pair", "--fake-helper"},
       "refused: Hoplark: --fake-helper is only in a Mac build with the fake feature"},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Joins the arguments into one line for the failure message.
    for (auto a : c.args) shown += std::string(a) + " ";
    EXPECT_EQ(outcome(c.args), c.expected) << "for: " << shown;
  }
}

// Two --helper options with their pipe names count 2, not 4.
TEST(CommandLineTest, CountsHelperWithItsNameAsOne) {
  std::vector<std::string_view> args = {"--helper", "p", "--helper", "q"};
  auto line = parse_command_line(args);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->count, 2u);
}

// The dispatch: usage errors go to the error stream with exit code 2 and
// start nothing; each role gets exactly its input; the id goes to the output.
std::string g_out;
// The output lambdas capture nothing, so they write into these globals, which run clears before
// each call.
std::string g_err;

TEST(CommandLineTest, DispatchRunsOneRoleAndWritesMessagesToTheErrorStream) {
  std::vector<std::string> ran;
  Roles roles;
  roles.forget_everything = [&] {
    ran.push_back("forget");
    return 3;
  };
  roles.helper = [&](std::string_view pipe) {
    ran.push_back("helper " + std::string(pipe));
    return 4;
  };
  roles.service = [&] {
    ran.push_back("service");
    return 2;
  };
  roles.pair = [&] {
    ran.push_back("pair");
    return 1;
  };
  // dpi is passed through from dispatch_program's last argument.
  roles.user_app = [&](bool dpi) {
    ran.push_back(dpi ? "app dpi" : "app");
    return 0;
  };
  ProgramOutput output{[](std::string_view t) { g_out += t; }, [](std::string_view t) { g_err += t; }};
  auto run = [&](std::vector<std::string_view> args, bool dpi = false) {
    g_out.clear();
    g_err.clear();
    ran.clear();
    return dispatch_program(args, roles, output, dpi);
  };

  // An unknown argument returns kExitUsage, runs no role, and writes only the message plus a
  // newline to the error stream.
  EXPECT_EQ(run({"--nope"}), kExitUsage);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(g_err, "unknown argument: --nope\n");
  EXPECT_EQ(g_out, "");

  // Each role's return value becomes the exit code, and only that role runs.
  EXPECT_EQ(run({}, true), 0);
  EXPECT_EQ(ran, std::vector<std::string>{"app dpi"});
  EXPECT_EQ(run({"--pair"}, true), 1);
  EXPECT_EQ(ran, std::vector<std::string>{"pair"});
  EXPECT_EQ(run({"--service"}), 2);
  EXPECT_EQ(run({"--forget-everything"}), 3);
  EXPECT_EQ(run({"--helper", "x"}), 4);
  EXPECT_EQ(ran, std::vector<std::string>{"helper x"});

  // --id runs no role and writes 65 characters ending in a newline to the output; a second call
  // writes different text.
  EXPECT_EQ(run({"--id"}), 0);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(g_out.size(), 65u);
  EXPECT_EQ(g_out.back(), '\n');
  auto first = g_out;
  EXPECT_EQ(run({"--id"}), 0);
  EXPECT_NE(g_out, first);
}

}  // namespace
}  // namespace hoplark::host
