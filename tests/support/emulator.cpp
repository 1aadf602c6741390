/*
 * Splits the build's emulator setting at spaces and puts the words in front of a command, either
 * as separate arguments or as shell text. An empty setting leaves the command unchanged and the
 * prefix empty.
 */
#include "support/emulator.h"

#include <sstream>

namespace testsupport {

namespace {

// The emulator's words, separated by spaces (its path has none).
std::vector<std::string> emulatorWords() {
    std::vector<std::string> words;
    std::istringstream stream(VORNICK_TEST_EMULATOR);
    for (std::string word; stream >> word;) words.push_back(word);
    return words;
}

}  // namespace

std::vector<std::string> emulatedCommand(std::vector<std::string> command) {
    std::vector<std::string> words = emulatorWords();
    words.insert(words.end(), command.begin(), command.end());
    return words;
}

std::string emulatorPrefix() {
    std::string prefix;
    for (const std::string& word : emulatorWords()) prefix += word + " ";
    return prefix;
}

}  // namespace testsupport
