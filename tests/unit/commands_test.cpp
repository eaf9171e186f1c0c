/*
 * Checks how ParseCommand turns a list of arguments into a command with its registration, or into
 * an error text. One table holds accepted command lines with the kind, name, directory and account
 * they must give; the other pairs refused ones with their exact message. Both pass the same fixed
 * directory as second argument, which tells a default directory from one given by option.
 */
#include "main/commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using logcollector::entry::Command;
using logcollector::entry::ParseCommand;

// Name, directory and account are compared only when kind is not Console, so the first row's empty
// strings are placeholders.
struct Case {
  std::vector<std::string> arguments;
  Command::Kind kind;
  std::string name, directory, account;
};

TEST(Commands, EachCommandTakesItsOwnOptionsInEitherForm) {
  // Without options the name is "logcollector", and of these rows only install-service takes the
  // passed directory. "--directory=x=y" must be split at its first "=", which leaves "x=y" as the
  // value.
  const Case cases[] = {
      {{}, Command::Kind::Console, "", "", ""},
      {{"run-service"}, Command::Kind::RunService, "logcollector", "", ""},
      {{"install-service"}, Command::Kind::InstallService, "logcollector", "C:\\here", ""},
      {{"install-service", "--name", "lc", "--directory", "D:\\a b", "--account",
        "NT AUTHORITY\\LocalService"},
       Command::Kind::InstallService,
       "lc",
       "D:\\a b",
       "NT AUTHORITY\\LocalService"},
      {{"install-service", "--account=LocalSystem", "--name=lc", "--directory=x=y"},
       Command::Kind::InstallService,
       "lc",
       "x=y",
       "LocalSystem"},
      {{"uninstall-service", "--name", "lc"}, Command::Kind::UninstallService, "lc", "", ""},
      {{"configure-service"}, Command::Kind::ConfigureService, "logcollector", "", ""},
  };
  for (const Case& c : cases) {
    const auto [command, error] = ParseCommand(c.arguments, "C:\\here");
    SCOPED_TRACE(c.arguments.empty() ? "(none)" : c.arguments.front());
    EXPECT_EQ(error, "");
    EXPECT_EQ(command.kind, c.kind);
    if (c.kind == Command::Kind::Console) continue;
    EXPECT_EQ(command.registration.name, c.name);
    EXPECT_EQ(command.registration.directory, c.directory);
    EXPECT_EQ(command.registration.account, c.account);
  }
}

TEST(Commands, ACommandLineThatIsWrongIsRefusedWithWhy) {
  // A missing value and an empty one after "=" give the same message. The last name has 257
  // characters, one past the limit.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"instal-service"}, "unknown command \"instal-service\""},
      {{"install-service", "--nmae", "x"}, "install-service has no option \"--nmae\""},
      {{"uninstall-service", "--directory", "x"},
       "uninstall-service has no option \"--directory\""},
      {{"run-service", "--name", "x"}, "run-service has no option \"--name\""},
      {{"install-service", "--name", "a", "--name", "b"}, "--name is given twice"},
      {{"install-service", "--name"}, "--name needs a value"},
      {{"install-service", "--name="}, "--name needs a value"},
      {{"install-service", "--name", "a/b"},
       "\"a/b\" is not a service name (1 to 256 characters, no slash or backslash)"},
      {{"install-service", "--name", std::string(257, 'n')},
       "\"" + std::string(257, 'n') +
           "\" is not a service name (1 to 256 characters, no slash or backslash)"},
  };
  for (const auto& [arguments, why] : cases) {
    EXPECT_EQ(ParseCommand(arguments, "C:\\here").error, why);
  }
}

}  // namespace
