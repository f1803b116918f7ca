// Process entry of the Velmoran Z7 Identity Agent. The program takes no options: everything
// it needs lives in its data folder.
#include "lib/service/run_agent.h"

int main() { return z7::service::RunAgent(z7::base::Clock()); }
