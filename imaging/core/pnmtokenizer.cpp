/*
 * Reads portable-anymap header tokens through a 512-byte buffer and never consumes more bytes than
 * the limit given at construction. Next skips separators and returns either a word or a trimmed
 * comment, and PnmTokenValue turns a word into a number.
 */
#include "pnmtokenizer.h"

#include <algorithm>
#include <cctype>

#include "imaging/core/iestream.h"

namespace pixmill {

TPnmTokenizer::TPnmTokenizer(TIEStream& stream, int64_t limit) : Stream(stream), Limit(limit) {}

int TPnmTokenizer::ReadByte()
{
    if (Used >= Limit)
        return -1;
    if (BufPos == BufLen) {
        // Asks only for what is left under the limit, so the stream is never read past it.
        const int64_t want = std::min<int64_t>(sizeof(Buffer), Limit - Used);
        BufLen = static_cast<int>(Stream.Read(Buffer, want));
        BufPos = 0;
        // A failed or empty read leaves the buffer empty, so the next call asks the stream again.
        if (BufLen <= 0) {
            BufLen = 0;
            return -1;
        }
    }
    ++Used;
    return Buffer[BufPos++];
}

std::string TPnmTokenizer::Next()
{
    int c;
    // Any byte that is not a letter, a digit or '#' separates tokens, punctuation included.
    do {
        c = ReadByte();
        if (c < 0)
            return {};
    } while (!std::isalnum(c) && c != '#');
    std::string tok;
    // A comment runs to the end of its line, and its blanks are trimmed: "#  a b \n" gives "#a b".
    if (c == '#') {
        while ((c = ReadByte()) >= 0 && c != '\r' && c != '\n')
            tok.push_back(static_cast<char>(c));
        const auto notBlank = [](unsigned char ch) { return ch != ' ' && ch != '\t'; };
        tok.erase(tok.begin(), std::find_if(tok.begin(), tok.end(), notBlank));
        tok.erase(std::find_if(tok.rbegin(), tok.rend(), notBlank).base(), tok.end());
        return "#" + tok;
    }
    tok.push_back(static_cast<char>(c));
    while ((c = ReadByte()) >= 0 && std::isalnum(c))
        tok.push_back(static_cast<char>(c));
    return tok;
}

int64_t PnmTokenValue(const std::string& token)
{
    // At most ten digits are taken, so the value fits int64_t with room to spare; "0042" gives 42
    // and "12a" gives -1.
    if (token.empty() || token.size() > 10)
        return -1;
    int64_t v = 0;
    for (char ch : token) {
        if (ch < '0' || ch > '9')
            return -1;
        v = v * 10 + (ch - '0');
    }
    return v;
}

}  // namespace pixmill
