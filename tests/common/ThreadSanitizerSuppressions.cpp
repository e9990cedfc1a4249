// The messaging libraries' own hand-overs are left out of ThreadSanitizer's reports.
#include "ThreadSanitizerSuppressions.h"
