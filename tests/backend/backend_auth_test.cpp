#include "tests/backend/backend_fixture.h"
