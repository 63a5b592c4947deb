// kestrova-native-host: started by the browser for the Kestrova extension; speaks the
// native-messaging protocol on standard input and output.
#include <signal.h>
#include <sys/stat.h>

#include <iostream>

#include "browser/native_host.h"
#include "config/settings.h"

int main() {
    // A browser that goes away mid-answer must not kill us between a write and its rename.
    ::signal(SIGPIPE, SIG_IGN);
    // Reports land in the user's private data folder.
    ::umask(077);
    std::string spool;
    try {
        spool = kestrova::config::load_settings(kestrova::config::process_environment()).BROWSER_SPOOL_DIR;
    } catch (const std::exception& e) {
        std::cerr << "kestrova-native-host: " << e.what() << "\n";
        return 2;
    }
    return kestrova::browser::run_host(0, 1, spool);
}
