// The process entry of the installable program. SIGINT, SIGTERM and SIGHUP
// are taken from the start: one that ends the program closes its link first.
#include "application/qvapplication.h"
#include "application/qvsignalend.h"

int main(int argc, char** argv) {
  Quorvane::QVSignalEnd ending;
  return ending.Finish(Quorvane::RVMain(argc, argv));
}
