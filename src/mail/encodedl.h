// CEncodeDlg: the attachment encoder. It turns one file into ready-to-send
// section files (MIME base64 with message/partial sections, or uuencode),
// encoding in slices on a 1 ms timer inside its own modal run so that the
// progress box stays live, and then queues one message per section on the
// SMTP sender, the action's tag on the last. When it fails the section
// files it wrote are deleted (as `Delete Temp Files` says) and nothing is
// queued.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/services.h"
#include "mail/encodeproto.h"

class CSmtpClient;

namespace platform {
class EventLoop;
}

class CEncodeDlg {
 public:
  // What the progress box shows; drawn after every slice.
  struct Progress {
    std::string title;
    std::string sourcePath;
    uint64_t bytesRead = 0;
    uint64_t length = 0;
  };

  static constexpr unsigned kTimer = 1;
  static constexpr unsigned kTimerMs = 1;
  static constexpr int kBatchLines = 25;
  static constexpr uint32_t kSliceMs = 100;

  CEncodeDlg(platform::EventLoop& loop, const ClientServices& services, CSmtpClient& smtp);
  ~CEncodeDlg();
  CEncodeDlg(const CEncodeDlg&) = delete;
  CEncodeDlg& operator=(const CEncodeDlg&) = delete;

  void SetAction(std::string tag, std::string sourcePath, std::vector<std::string> recipients, std::string sender,
                 std::string encoding);
  // Called with the progress after each slice; leave it unset to draw
  // nothing (the sched switch).
  void SetProgressHook(std::function<void(const Progress&)> hook) { hook_ = std::move(hook); }

  // The clock a slice is measured on (the program's tick count unless a
  // test gives another).
  void SetSliceClock(std::function<uint32_t()> clock) { sliceClock_ = std::move(clock); }

  // Opens, encodes in timer slices until finished, then queues or cleans up.
  void DoModal();

  // For tests: what was written and how it ended.
  const std::vector<std::string>& SectionFiles() const { return sectionFiles_; }
  bool Succeeded() const { return succeeded_; }
  int Slices() const { return slices_; }
  const encodeproto::Layout& SectionLayout() const { return layout_; }

 private:
  bool OnInitDialog();
  void OnTimer();
  void EncodeLine();
  bool CreateSectionFile();
  bool Flush();
  void CloseFiles();
  void Finish(bool success);
  void QueueSections();
  void DeleteSections();
  bool FillInput();

  platform::EventLoop& loop_;
  ClientServices services_;
  CSmtpClient& smtp_;
  std::function<void(const Progress&)> hook_;
  std::function<uint32_t()> sliceClock_;

  std::string tag_;
  std::vector<std::string> recipients_;
  std::string sender_;
  std::string encoding_;
  encodeproto::Kind kind_ = encodeproto::Kind::Uu;
  std::string baseName_;
  Progress progress_;

  int source_ = -1;
  // Read ahead of the lines; how many bytes a line takes is unchanged.
  std::vector<unsigned char> input_;
  size_t inputPos_ = 0;
  size_t inputEnd_ = 0;
  bool sourceEnded_ = false;
  bool readFailed_ = false;

  int section_ = -1;
  std::string sectionPath_;
  std::string output_;
  std::vector<std::string> sectionFiles_;
  encodeproto::Layout layout_;
  uint64_t sectionIndex_ = 0;
  uint64_t linesInSection_ = 0;
  std::string partialId_;
  bool finished_ = false;
  bool succeeded_ = false;
  int slices_ = 0;
};
