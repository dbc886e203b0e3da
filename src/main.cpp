#include "app/Internet.h"

int main(int argc, char** argv) {
  CInternetApp app;
  (void)argc;
  (void)argv;
  return 0;
}
