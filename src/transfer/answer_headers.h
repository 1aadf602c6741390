#pragma once
// What an HTTP answer says about itself, read from its header lines, and
// the rules that decide from it whether a package may be asked for in
// ranges: to take up a cut transfer, or to fetch it over several
// connections at once.

#include <cstdint>
#include <string>
#include <string_view>

struct AnswerHeaders {
    long status = 0;
    int64_t contentLength = -1;
    int64_t rangeStart = -1;  // Content-Range: bytes START-END/TOTAL
    int64_t rangeTotal = -1;  // -1 also for "*"
    std::string entityTag;
    std::string lastModified;
    std::string date;
    bool acceptsByteRanges = false;  // Accept-Ranges: bytes
};

// Reads one header line, CR LF included or not. A status line begins a
// new answer: a redirect's or a proxy's own headers are then forgotten.
void readAnswerHeader(std::string_view line, AnswerHeaders* answer);

// The validator with which the answer's body may be asked for by range
// (If-Range), or empty when it has none that HTTP lets serve: a strong
// entity tag, else a Last-Modified at least 60 s older than the answer's
// Date. A weak tag, or a date close to the answer's (the file may have
// changed twice within the second it names), would let a range of another
// file of the same tag or date be spliced onto the bytes in hand.
std::string strongValidator(const AnswerHeaders& answer);

// Whether `validator` (from strongValidator) is an entity tag rather than a date.
bool isEntityTag(const std::string& validator);

// Whether the answer's body may be fetched in several ranges at once: its
// length is known and at least `minimumBytes`, it has a strong validator and
// it accepts byte ranges.
bool allowsSeveralRanges(const AnswerHeaders& answer, uint64_t minimumBytes);

// The size of the next range to hand to a connection, with `remaining`
// bytes not yet given to any of `connections`: the rest shared among them,
// held between 1/16 of `minimumBytes` and `minimumBytes` itself. Large
// ranges cost few requests; the digest follows the contiguous prefix, so
// ranges no larger than this keep it moving, and the shrinking shares at
// the end keep every connection busy until close to the last byte.
uint64_t nextRangeSize(uint64_t remaining, int connections, uint64_t minimumBytes);
