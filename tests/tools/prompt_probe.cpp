// Test program: asks for a pass phrase on its own standard input, as the daemon does, and prints the
// answers. Arguments: prompt, number of calls (default 1), terminal-settings program (default /bin/stty).
#include <unistd.h>

#include <string>

#include "sys/passphrase.hpp"

int main(int argc, char** argv) {
    std::string prompt = argc > 1 ? argv[1] : "";
    int calls = argc > 2 ? std::stoi(argv[2]) : 1;
    std::string stty = argc > 3 ? argv[3] : "/bin/stty";
    for (int i = 0; i < calls; ++i) {
        vq::sys::PasswordAnswer a = vq::sys::GetPasswordWith(prompt, 2, stty);
        std::string report = a.line + "|" + (a.err ? a.err->text() : "-") + "\n";
        if (::write(1, report.data(), report.size()) < 0) return 1;
    }
    return 0;
}
