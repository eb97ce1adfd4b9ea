// A stand-in for the program of certlift-watch's -exec in the Windows
// tests: appends one line per run to calls.txt in its working directory,
// with its arguments, CERTLIFT_CHANGED and its standard input (newlines
// shown as commas), then prints "recorded"; then, while a file named
// "hang" is in its working directory, never ends.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

namespace {

std::string Commas(std::string text) {
  for (char& c : text)
    if (c == '\n') c = ',';
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string line = "args:";
  for (int i = 1; i < argc; ++i)
    line += std::string(i > 1 ? "|" : "") + argv[i];
  const char* changed = std::getenv("CERTLIFT_CHANGED");
  line += " env:" + Commas(changed ? changed : "(unset)");
  std::string input((std::istreambuf_iterator<char>(std::cin)),
                    std::istreambuf_iterator<char>());
  line += " stdin:" + Commas(input) + "\n";
  std::FILE* calls = std::fopen("calls.txt", "ab");
  if (calls == nullptr) return 2;
  std::fputs(line.c_str(), calls);
  std::fclose(calls);
  std::puts("recorded");
  std::fflush(stdout);
  if (std::FILE* hang = std::fopen("hang", "rb")) {
    std::fclose(hang);
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return 0;
}
