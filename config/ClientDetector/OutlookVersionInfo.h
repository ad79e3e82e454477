#pragma once
// The installed mail client (MailClientVersion) with the decisions the product takes
// from its version.

#include "platform/system/MailClientVersion.h"

class OutlookVersionInfo : public MailClientVersion {
 public:
  // Whether message bodies need the treatment of the HTML view change of later builds,
  // by the build number and the local-machine setting "HandleHTMLViewImpact".
  bool shouldHandleHtmlViewImpact() const;
};
