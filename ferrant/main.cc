#include "commons/base/context.h"
#include "ferrant/server/ferrant.h"

int main() { ferrant::server::Start(commons::Context::Background()); }
