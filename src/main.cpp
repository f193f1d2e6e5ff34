#include "base/output.h"

int main() {
  marlowkest::WriteOutLine("not built yet");
  return 1;
}
