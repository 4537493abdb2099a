#pragma once
// The one tokenizer of portable-anymap headers, shared by the content test and the reader.

#include <cstdint>
#include <string>

namespace pixmill {

class TIEStream;

class TPnmTokenizer {
public:
    // limit bounds how many bytes the tokenizer may consume (a binary file must not be scanned whole).
    TPnmTokenizer(TIEStream& stream, int64_t limit);
    // Next token: a run of letters and digits, or a comment starting with "#"; "" at the end.
    std::string Next();
    // Next raw byte, -1 at the end; plain pixel data is read through it after the header.
    int NextByte()
    {
        if (BufPos < BufLen && Used < Limit) {
            ++Used;
            return Buffer[BufPos++];
        }
        return ReadByte();
    }
    // Bytes consumed so far, the byte that ended the last token included.
    int64_t Consumed() const { return Used; }

private:
    int ReadByte();

    TIEStream& Stream;
    int64_t Limit;
    int64_t Used = 0;
    uint8_t Buffer[512];
    int BufLen = 0, BufPos = 0;
};

// Decimal value of a token, -1 when it is not a number.
int64_t PnmTokenValue(const std::string& token);

}  // namespace pixmill
