/*
 * Reads one source file, encodes it line by line into one or more section files and hands these to
 * the SMTP sender. DoModal opens the source and the first section, then waits in a nested event
 * loop run while OnTimer does the work in slices. Bytes go from input_ through EncodeLine into
 * output_, and Flush writes them to whichever section is open. Once the timer runs, success and
 * failure alike end in Finish, whose two flags stop the slices and tell DoModal whether to queue
 * the sections or delete them.
 */
#include "mail/encodedl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <new>

#include "mail/smtpclnt.h"
#include "platform/eventloop.h"
#include "platform/fileutil.h"
#include "platform/tick.h"
#include "resources/msgids.h"

using namespace msgid;

namespace {
// Reading and writing go through buffers of this size; a line still takes
// exactly its 57 or 45 bytes.
constexpr size_t kBufferSize = 64 * 1024;
}  // namespace

#define ENC_LOGTEXT(fmt, ...) SK_LOGTEXT_TO(*services_.log, kLogError, 0, fmt, ##__VA_ARGS__)

CEncodeDlg::CEncodeDlg(platform::EventLoop& loop, const ClientServices& services, CSmtpClient& smtp)
    : loop_(loop), services_(services), smtp_(smtp) {}

CEncodeDlg::~CEncodeDlg() {
  // The timer callback holds this, so it must be gone before the object is.
  loop_.KillTimers(this);
  CloseFiles();
}

void CEncodeDlg::SetAction(std::string tag, std::string sourcePath, std::vector<std::string> recipients,
                           std::string sender, std::string encoding) {
  tag_ = std::move(tag);
  progress_.sourcePath = std::move(sourcePath);
  recipients_ = std::move(recipients);
  sender_ = std::move(sender);
  encoding_ = std::move(encoding);
}

// Needs SetAction first. Nothing resets the finished flag, the buffer positions or the section
// list, so an object serves one run.
void CEncodeDlg::DoModal() {
  // A failure while opening closes the box at once: nothing is queued and
  // nothing is cleaned up.
  if (!OnInitDialog()) {
    CloseFiles();
    return;
  }
  loop_.SetTimer(this, kTimer, kTimerMs, [this] { OnTimer(); });
  loop_.RunModal();
  if (succeeded_)
    QueueSections();
  else
    DeleteSections();
}

// A false return may leave descriptors open; DoModal closes them.
bool CEncodeDlg::OnInitDialog() {
  const std::string& path = progress_.sourcePath;
  source_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (source_ < 0 || ::fstat(source_, &info) != 0) {
    ENC_LOGTEXT("Can't open binary attachment %s", path.c_str());
    return false;
  }
  progress_.length = static_cast<uint64_t>(info.st_size);
  kind_ = encodeproto::ChooseKind(encoding_);
  char title[256] = "";
  services_.log->FormatMessageText(title, kind_ == encodeproto::Kind::Mime ? kMsgMimeTitle : kMsgUuTitle);
  progress_.title = title;
  baseName_ = encodeproto::BaseName(path);

  // The kind must be chosen by now, as it picks the setting. Without a setting the limit is 0,
  // which gives a single section.
  int limit = services_.settings->GetServiceInt(
      kind_ == encodeproto::Kind::Mime ? "Max Mime Size" : "Max UUEncode Size", 0);
  layout_ = encodeproto::SectionLayout(kind_, progress_.length, limit);
  input_.resize(kBufferSize);

  if (!CreateSectionFile()) return false;

  std::tm local{};
  std::time_t now = std::time(nullptr);
  localtime_r(&now, &local);
  partialId_ = encodeproto::PartialId(platform::GetTickCount(), local, services_.settings->LocalHostName());

  output_ = encodeproto::SectionHeader(kind_, sender_, baseName_, 0, layout_.sections, partialId_);
  return Flush();
}

bool CEncodeDlg::CreateSectionFile() {
  std::string name;
  bool made = services_.tempFiles->CreateTempFile("bin", name);
  // Listed before it is opened, so that DeleteSections also finds a file that was made but could
  // not be opened.
  if (made) sectionFiles_.push_back(name);
  sectionPath_ = name;
  section_ = made ? platform::CreateOwnerOnly(name, O_WRONLY | O_TRUNC) : -1;
  if (section_ < 0) {
    ENC_LOGTEXT("Can't create attachment file %s", name.c_str());
    return false;
  }
  return true;
}

// The buffer is emptied even when the write fails, so a failed piece is never written a second
// time.
bool CEncodeDlg::Flush() {
  if (output_.empty()) return true;
  bool ok = section_ >= 0 && platform::WriteAll(section_, output_.data(), output_.size());
  output_.clear();
  if (!ok) ENC_LOGTEXT("Error writing to %s", sectionPath_.c_str());
  return ok;
}

void CEncodeDlg::OnTimer() {
  ++slices_;
  auto now = [this] { return sliceClock_ ? sliceClock_() : platform::GetTickCount(); };
  uint32_t begin = now();
  do {
    // The clock is read only after a batch of 25 lines, so a slice can run somewhat past its 100
    // ms.
    for (int i = 0; i < kBatchLines && !finished_; ++i) EncodeLine();
  } while (!finished_ && now() - begin < kSliceMs);
  if (!finished_ && !Flush()) Finish(false);
  if (hook_) hook_(progress_);
  if (finished_) {
    CloseFiles();
    loop_.KillTimer(this, kTimer);
    loop_.EndModal(0);
  }
}

// For MIME, a full buffer of 65536 bytes gives 1149 lines of 57 and leaves 43 bytes, which move to
// the front so that the next line is still a full one.
bool CEncodeDlg::FillInput() {
  // Moves what is left to the front and reads until the buffer is full or
  // the file ends.
  size_t left = inputEnd_ - inputPos_;
  if (left && inputPos_) std::copy(input_.begin() + inputPos_, input_.begin() + inputEnd_, input_.begin());
  inputPos_ = 0;
  inputEnd_ = left;
  while (!sourceEnded_ && inputEnd_ < input_.size()) {
    ssize_t n = ::read(source_, input_.data() + inputEnd_, input_.size() - inputEnd_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) sourceEnded_ = true;
    inputEnd_ += static_cast<size_t>(n);
  }
  return true;
}

void CEncodeDlg::EncodeLine() {
  size_t per = encodeproto::SourceBytesPerLine(kind_);
  // After a successful fill, fewer bytes than a full line can only mean the end of the file.
  if (inputEnd_ - inputPos_ < per && !sourceEnded_ && !FillInput()) {
    ENC_LOGTEXT("Error reading from %s", progress_.sourcePath.c_str());
    Finish(false);
    return;
  }
  size_t got = std::min(per, inputEnd_ - inputPos_);
  progress_.bytesRead += got;
  encodeproto::AppendLine(kind_, input_.data() + inputPos_, got, output_);
  inputPos_ += got;
  // MIME ends at the first short line, so 114 bytes take three passes: 57, 57 and 0. Uuencode ends
  // only at an empty line, so 50 bytes also take three: 45, 5 and 0.
  bool last = kind_ == encodeproto::Kind::Mime ? got < per : got == 0;
  if (last) {
    output_ += encodeproto::EndMarker(kind_);
    Finish(Flush());
    return;
  }
  if (output_.size() >= kBufferSize && !Flush()) {
    Finish(false);
    return;
  }
  ++linesInSection_;
  // In the last section the count is no longer tested: the lines a short
  // remainder would have made into a section of its own go there.
  if (layout_.linesPerSection == 0 || linesInSection_ < layout_.linesPerSection ||
      sectionIndex_ + 1 >= layout_.sections)
    return;
  // What is buffered still belongs to the old section, so it must be written before the descriptor
  // changes and the next header replaces output_.
  if (!Flush()) {
    Finish(false);
    return;
  }
  if (::close(section_) != 0) ENC_LOGTEXT("Error closing %s", sectionPath_.c_str());
  section_ = -1;
  ++sectionIndex_;
  if (!CreateSectionFile()) {
    Finish(false);
    return;
  }
  linesInSection_ = 0;
  try {
    output_ = encodeproto::SectionHeader(kind_, sender_, baseName_, sectionIndex_, layout_.sections, partialId_);
  } catch (const std::bad_alloc&) {
    SK_LOG_TO(*services_.log, kLogError, 0, kMsgOutOfMemory);
    Finish(false);
  }
}

// Only records the result; OnTimer closes the files and ends the modal run after the current
// batch.
void CEncodeDlg::Finish(bool success) {
  finished_ = true;
  succeeded_ = success;
}

// Each descriptor is set to -1, so the destructor can call this again after OnTimer has.
void CEncodeDlg::CloseFiles() {
  if (source_ >= 0) ::close(source_);
  source_ = -1;
  if (section_ >= 0 && ::close(section_) != 0) ENC_LOGTEXT("Error closing %s", sectionPath_.c_str());
  section_ = -1;
}

void CEncodeDlg::QueueSections() {
  // All subjects are built before the first message is queued: if memory runs out here, no message
  // refers to the files yet and they can be deleted.
  std::vector<std::string> subjects;
  try {
    for (size_t i = 0; i < sectionFiles_.size(); ++i)
      subjects.push_back(encodeproto::Subject(kind_, baseName_, i + 1, sectionFiles_.size()));
  } catch (const std::bad_alloc&) {
    SK_LOG_TO(*services_.log, kLogError, 0, kMsgOutOfMemory);
    succeeded_ = false;
    DeleteSections();
    return;
  }
  static const std::string kNone;
  const std::string& first = recipients_.empty() ? kNone : recipients_.front();
  for (size_t i = 0; i < sectionFiles_.size(); ++i) {
    // The tag goes with the last section: the action is done when that one
    // has been delivered.
    bool last = i + 1 == sectionFiles_.size();
    COutgoingMail* mail = smtp_.QueueMessage(last ? tag_ : kNone, first, 0, subjects[i], sectionFiles_[i]);
    if (!mail) continue;
    for (size_t r = 1; r < recipients_.size(); ++r) mail->AddRecipient(recipients_[r]);
  }
}

void CEncodeDlg::DeleteSections() {
  if (!services_.settings->GetServiceBool("Delete Temp Files", true)) return;
  for (const std::string& file : sectionFiles_)
    if (::unlink(file.c_str()) != 0) ENC_LOGTEXT("Error deleting %s", file.c_str());
}
