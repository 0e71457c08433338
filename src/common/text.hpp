#pragma once

// Small text helpers shared by every package. Texts whose exact shape others rely on get one helper
// each here, so the rule is written (and tested) once.

#include <string>
#include <string_view>
#include <vector>

namespace zelkctl::text {

// A list the way "%v" prints one: "[a b c]", entries separated by single blanks.
std::string formatList(const std::vector<std::string>& items);

// `items` joined with `separator` between them.
std::string join(const std::vector<std::string>& items, std::string_view separator);

// `s` without the characters of `blanks` at its start.
std::string_view trimStart(std::string_view s, std::string_view blanks);
// `s` without the characters of `blanks` at its start and its end.
std::string_view trim(std::string_view s, std::string_view blanks);
// `s` with every "\n" removed from its start and its end; other white space stays.
std::string trimNewlines(std::string_view s);

bool endsWith(std::string_view s, std::string_view suffix);
bool contains(std::string_view s, std::string_view part);

std::string toUpper(std::string_view s);
std::string toLower(std::string_view s);

// `s` in double quotes the way "%q" prints a string: `"` and `\` escaped, \a \b \f \n \r \t \v as such,
// other control characters and DEL as \xXX, C1 controls as \u00XX, bytes that are not valid UTF-8 as
// \xXX; everything else as it is. So "a\"b\n" for the text a"b and a line break.
std::string quote(std::string_view s);

}  // namespace zelkctl::text
