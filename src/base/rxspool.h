// Received messages waiting for the delivery list. The SMTP receiver
// acknowledges a message once its file is on disk; the delivery list files
// it into the users' scratchpads only when the session closes. So that a run
// killed in between loses nothing, each message file starts with a small
// header naming its service and recipients and saying how far the message
// got; the next start-up hands every accepted message it finds to the
// delivery list again.
//
// The header: "#skylark-rx F <n>:<service>\n", then "<n>:<address>\n" for
// each recipient, then an empty line; <n> counts the bytes that follow the
// colon (names may hold any byte). A recipient whose copy has been filed
// (found after a killed run) has "!" in place of its colon, so that no
// later start-up files it for them again. F is the state: 0 while the message is
// coming in, 1 once it is complete and on disk, 2 once it has been filed
// (a file kept by `Delete Temp Files=NO`).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rxspool {

constexpr char kUnfinished = '0';
constexpr char kAccepted = '1';
constexpr char kDelivered = '2';
// Where the state character sits.
constexpr long kStateOffset = 12;
// How much of a header is read at once; a longer one is read on, piece by
// piece, for as long as it stays well-formed.
constexpr size_t kHeaderPiece = 64 * 1024;

struct Header {
  char state = kUnfinished;
  std::string service;
  std::vector<std::string> recipients;
  // Per recipient: its copy has been filed; and where its mark goes.
  std::vector<bool> filed;
  std::vector<size_t> markOffsets;
  size_t length = 0;  // bytes of header before the message text
};

std::string FormatHeader(const std::string& service, const std::vector<std::string>& recipients);
// True when data begins with a whole header.
bool ParseHeader(std::string_view data, Header* header);

enum class HeaderScan {
  kWhole,      // data begins with a whole header
  kPartial,    // data is the well-formed start of one: more is needed
  kMalformed,  // data does not begin with a header, and more will not help
};
// Says which of the three data is, with the header when it is whole.
HeaderScan ScanHeader(std::string_view data, Header* header);

enum class HeaderRead {
  kWhole,      // *header holds it
  kNotOurs,    // the file does not begin as a received message does
  kMalformed,  // it begins as one, but its header is broken or cut off
  kReadError,
};
// Reads the header at the start of the file open as fd, whatever its
// length: piece by piece, never more than the header and one piece.
HeaderRead ReadHeader(int fd, Header* header);
// Rewrites the state character of the file open as fd.
bool SetState(int fd, char state);
// Marks recipient i of the file open as fd (header as read) as filed.
bool MarkFiled(int fd, const Header& header, size_t i);
// Marks the file at path as filed, when it is a received message's (other
// files are left as they are), so that no later start-up files it again.
void MarkDelivered(const std::string& path);

// Which received messages a delivery-list scratchpad holds records of, so
// that a start-up after a killed run files a message again only for the
// users whose records did not make it: the scratchpad itself is queued by
// the same start-up (or was queued already), and filing the message again
// for them would give them a second copy.
//
// The file sits beside the scratchpad ("<scratchpad>.sources"): the
// scratchpad's local user, then one entry per record, each written before
// its record: the record's offset in decimal and the message file's path.
// Every field ends with a NUL byte. An entry counts only while its record
// is complete; one written before the run ended in the middle of its record
// is cut off with the record.
std::string JournalPath(const std::string& scratchpad);
std::string FormatJournalStart(const std::string& user);
std::string FormatJournalEntry(long offset, const std::string& source);

struct JournalEntry {
  long offset = 0;
  std::string source;
};
// Reads a journal. A cut-off last entry (the run ended while it was being
// written) is left out; false when the data is no journal at all.
bool ParseJournal(std::string_view data, std::string* user, std::vector<JournalEntry>* entries);
// Drops the entries of records at or after end (a scratchpad cut back to
// end). False when the journal could not be rewritten; it is then removed,
// so that it cannot speak for a record that is gone.
bool TrimJournal(const std::string& scratchpad, long end);

}  // namespace rxspool
