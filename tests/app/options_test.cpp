// --help/-h and --version/-V: which argument lists ask for them, and what the
// answer prints. The built programs are run with them by programs_options.sh.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/usage.h"
#include "tests/support/captured_console.h"

namespace {

// Which answer a case expects; None means app_answer_option reports nothing answered and prints
// nothing.
enum class Answer : uint8_t { None, Help, Version };

struct OptionCase {
    const char* name;
    std::vector<std::string> arguments;
    Answer answer;
};
// Lets gtest show a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.name; }

class OptionTest : public ::testing::TestWithParam<OptionCase> {
protected:
    // Console output goes to the captured console for the test's run, and is unset in TearDown
    // before that member is destroyed.
    void SetUp() override { console_set_output(&console); }
    void TearDown() override { console_set_output(nullptr); }
    CapturedConsole console;
};

TEST_P(OptionTest, AnswersOnlyTheFourOptionsAndTheFirstOneDecides)
{
    // The program name comes first as argv[0], so the case's arguments start at index 1, as in a
    // real main.
    std::vector<std::string> words{"flash5937"};
    words.insert(words.end(), GetParam().arguments.begin(), GetParam().arguments.end());
    std::vector<char*> argv;
    // Each pointer points into a string held by words, so words must outlive argv and not change
    // size; the closing null ends argv as a real one does.
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    // argc counts the program name: for {"image.bin", "--help"} it is 3.
    const bool answered = app_answer_option("flash5937", static_cast<int>(words.size()), argv.data());

    EXPECT_EQ(answered, GetParam().answer != Answer::None);
    EXPECT_EQ(console.err(), "");
    switch (GetParam().answer) {
    case Answer::None:
        EXPECT_EQ(console.out(), "");
        break;
    case Answer::Version:
        EXPECT_EQ(console.out(), "flash5937 6.13.3.0\n");
        break;
    case Answer::Help:
        // rfind from position 0 matches only at the start, so this checks that the help begins
        // with the usage line and leaves the rest free.
        EXPECT_EQ(console.out().rfind("Usage: flash5937 [IMAGE [CODE]]\n", 0), 0u) << console.out();
        break;
    }
}

// Each case's name becomes its test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Arguments, OptionTest,
    ::testing::Values(OptionCase{"help", {"--help"}, Answer::Help}, OptionCase{"h", {"-h"}, Answer::Help},
                      OptionCase{"version", {"--version"}, Answer::Version}, OptionCase{"V", {"-V"}, Answer::Version},
                      // In place of a mode code, or after it: still the option.
                      OptionCase{"help_as_code", {"image.bin", "--help"}, Answer::Help},
                      OptionCase{"version_third", {"image.bin", "00", "-V"}, Answer::Version},
                      OptionCase{"version_before_help", {"-V", "--help"}, Answer::Version},
                      OptionCase{"help_before_version", {"image.bin", "-h", "--version"}, Answer::Help},
                      // Everything else keeps its argument form.
                      OptionCase{"none", {}, Answer::None}, OptionCase{"image", {"image.bin"}, Answer::None},
                      OptionCase{"code", {"image.bin", "fls"}, Answer::None},
                      OptionCase{"upper_h", {"-H"}, Answer::None}, OptionCase{"lower_v", {"-v"}, Answer::None},
                      OptionCase{"longer", {"--helpme"}, Answer::None}, OptionCase{"single_dash", {"-help"}, Answer::None},
                      OptionCase{"trailing_blank", {"--version "}, Answer::None}),
    [](const auto& p) { return std::string(p.param.name); });

} // namespace
