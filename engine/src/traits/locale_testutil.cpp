#include "traits/locale_testutil.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace quorvel {
namespace {

bool use_comma_locale(const char* name) {
    return std::setlocale(LC_NUMERIC, name) != nullptr && std::strcmp(std::localeconv()->decimal_point, ",") == 0;
}

}  // namespace

CommaDecimalLocale::CommaDecimalLocale() {
    const char* current = std::setlocale(LC_NUMERIC, nullptr);
    previous_ = current != nullptr ? current : "C";
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
        if (use_comma_locale(name)) {
            active_ = true;
            return;
        }
    }
    // Most build machines carry only C and POSIX: build a numeric-only locale in a temporary
    // directory (localedef warns about the missing categories; the result still loads).
    built_ = std::make_unique<platform::TempDir>();
    {
        std::ofstream def(built_->file("comma.def"));
        def << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n";
    }
    const std::string cmd = "localedef -c -i '" + built_->file("comma.def") + "' -f UTF-8 '" +
                            built_->file("comma") + "' >/dev/null 2>&1";
    (void)std::system(cmd.c_str());
    ::setenv("LOCPATH", built_->path().c_str(), 1);
    active_ = use_comma_locale("comma");
    ::unsetenv("LOCPATH");
    if (!active_) std::setlocale(LC_NUMERIC, previous_.c_str());
}

CommaDecimalLocale::~CommaDecimalLocale() { std::setlocale(LC_NUMERIC, previous_.c_str()); }

}  // namespace quorvel
