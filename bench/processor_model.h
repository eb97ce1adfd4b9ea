// The processor's model, which every benchmark prints beside its figures.
#ifndef CERTLIFT_BENCH_PROCESSOR_MODEL_H_
#define CERTLIFT_BENCH_PROCESSOR_MODEL_H_

#include <fstream>
#include <string>

/// The processor's model as the system names it, or "unknown".
inline std::string ProcessorModel() {
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) {
      size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown";
}

#endif  // CERTLIFT_BENCH_PROCESSOR_MODEL_H_
