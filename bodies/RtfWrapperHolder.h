#pragma once
// The backend's way to the RTF conversion server: each call creates the server object,
// tells it the backend's process id (so that the server watches this process), makes
// the conversion call and releases the object again. One lock, that of the process-wide
// holder, serialises every call, so the calls of one process never overlap.

#include "common/Lock.h"
#include "platform/com/Stream.h"

class RtfWrapperHolder : public CLock {
 public:
  // The process-wide holder, made on first use.
  static RtfWrapperHolder& instance();

  // The server's HRESULT of the conversion; raises the HRESULT of a failed creation,
  // query or process-id call.
  HRESULT rtfToUnicode(IStream* in, IStream* out);
  HRESULT wrapCompressedRtfStreamEx(ULONG* streamFlags, ULONG codePage, ULONG flags, IStream* compressed, IStream* rtf);

 private:
  RtfWrapperHolder() = default;
};
