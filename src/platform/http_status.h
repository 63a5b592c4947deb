// The reason phrases of HTTP statuses, for our client's errors and our servers' answers.
#pragma once

namespace kestrova::platform {

// The reason phrase of a status ("Not Found"); "Unknown" for ones we never send.
const char* status_text(int status);

}  // namespace kestrova::platform
