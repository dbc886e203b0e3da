#include "session/session_entry.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <new>

#include "app/Internet.h"
#include "platform/eventloop.h"
#include "session/Interdlg.h"

bool RunStatusWindow() {
  platform::EventLoop loop;
  std::unique_ptr<CInternetDlg> dlg;
  try {
    CInternetApp& app = App();
    PanelKind kind = ChoosePanelKind(app.Sched(), app.GetServiceBool("Is Iconic", false), isatty(1) != 0);
    dlg = std::make_unique<CInternetDlg>(loop, MakeStatusPanel(kind));
  } catch (const std::bad_alloc&) {
    // Start-up logs "Can't create CInternetDlg" for this.
    return false;
  }
  dlg->DoModal();
  // Whoever started the run sees how it ended: on a terminal (the panel has
  // given the screen back by now), or in the scheduler's log, which is where
  // an unattended run's summary is read.
  std::fputs(SummaryText(dlg->Model()).c_str(), stdout);
  std::fflush(stdout);
  return true;
}
