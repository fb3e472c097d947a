// Keldara, the windowed program.
#include <string>
#include <vector>

#include "app/window/keldara_main.h"

// Starting at argv + 1 leaves out the program's name.
int main(int argc, char** argv) {
  return kld::window::run_keldara(std::vector<std::string>(argv + 1, argv + argc));
}
