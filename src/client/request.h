#pragma once
// The request bytes for each command.

#include <optional>
#include <string>

#include "client/arguments.h"

// The digest that a --sha1 argument names, as the 40 lower-case hexadecimal
// digits that the service compares with the file's: the argument is either
// 40 hexadecimal digits in either case, or a line of sha1sum output (the
// digest, then two blanks or a blank and '*', then a file name). False for
// anything else.
bool sha1FromArgument(const std::string& argument, std::string* digest);

// Builds the request for `options`: the command word, CR LF, one name=value
// line per parameter, an empty line. Returns false with a message in
// `problem` when a value cannot travel unchanged: a CR or LF would end its
// line early, and text that the service would read as another parameter
// (an url holding "proxy=", for example) would change the command; and when
// the SHA-1 argument names no digest, which the service could only reject
// after the whole transfer.
bool buildRequest(const ClientOptions& options, std::string* request, std::string* problem);
