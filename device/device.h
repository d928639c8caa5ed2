// Access to the measuring device over hidapi.
#pragma once
