#pragma once

// How a run of the service ended, from its settings to its stop: the
// receiver's Run says the ends that come from serving, the entry's Serve
// adds the one that comes before (settings), and the console program and
// the Windows service each tell it their way.

namespace logcollector {

enum class Ending {
  // A stop request was served.
  Stopped,
  // A setting could not be honoured (logged): nothing was served. The
  // entry's own end; the receiver never ends so.
  SettingsRefused,
  // The listening socket could not be opened (logged): nothing was served.
  // The console program still ends with status 0 then, as it always has.
  BindFailed,
  // The metrics endpoint could not listen where its setting says (logged):
  // nothing was served, and the process ends with a failure status.
  MetricsRefused,
  // The accept loop ended by itself (logged): the process must end with a
  // failure status, so that a service manager brings it back.
  ListenerFailed,
};

}  // namespace logcollector
