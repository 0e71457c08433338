# Deployment values of the three platform environments. Override with -D at configure time, for
# example -DZELK_PROD_API_HOST=api.example.com.
set(ZELK_PROD_BROKER_HOST "mqtt.nimbry.io" CACHE STRING "MQTT broker host of the production environment")
set(ZELK_PROD_API_HOST "api.nimbry.io" CACHE STRING "Platform API host of the production environment")
set(ZELK_STAGE_BROKER_HOST "mqtt.stage.nimbry.io" CACHE STRING "MQTT broker host of the staging environment")
set(ZELK_STAGE_API_HOST "api.stage.nimbry.io" CACHE STRING "Platform API host of the staging environment")
set(ZELK_INTEGRATION_BROKER_HOST "mqtt.integration.nimbry.io" CACHE STRING
  "MQTT broker host of the integration environment")
set(ZELK_INTEGRATION_API_HOST "api.integration.nimbry.io" CACHE STRING
  "Platform API host of the integration environment")

# The platform the tool runs on names the agent program it downloads.
string(TOLOWER "${CMAKE_SYSTEM_NAME}" ZELK_TARGET_OS)
set(ZELK_TARGET_ARM_LEVEL "")
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|amd64|AMD64)$")
  set(ZELK_TARGET_ARCH "amd64")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(ZELK_TARGET_ARCH "arm64")
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  set(ZELK_TARGET_ARCH "arm")
  set(ZELK_TARGET_ARM_LEVEL "7")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^armv([5-8])")
    set(ZELK_TARGET_ARM_LEVEL "${CMAKE_MATCH_1}")
  endif()
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i[3-6]86|x86)$")
  set(ZELK_TARGET_ARCH "386")
else()
  set(ZELK_TARGET_ARCH "${CMAKE_SYSTEM_PROCESSOR}")
endif()
message(STATUS "zelkctl target: ${ZELK_TARGET_OS}/${ZELK_TARGET_ARCH}${ZELK_TARGET_ARM_LEVEL}")

# The AES-256 key that protects the broker password stored in the agent's conf.json. The agent
# decrypts with the same key, so a deployment that changes it must change both. The tool also takes
# it at run time from the environment variable of the same name.
set(ZELK_CONFIG_ENCRYPTION_KEY "Tq7#Lm2!wZ9kRf4^Hx8vNc3*Pj6%Ys5d" CACHE STRING
  "Key for the stored broker password: exactly 32 bytes")
string(LENGTH "${ZELK_CONFIG_ENCRYPTION_KEY}" _zelk_key_length)
if(NOT _zelk_key_length EQUAL 32)
  message(FATAL_ERROR "ZELK_CONFIG_ENCRYPTION_KEY must be exactly 32 bytes long, not ${_zelk_key_length}")
endif()
# As the body of a C++ string literal.
string(REPLACE "\\" "\\\\" ZELK_CONFIG_ENCRYPTION_KEY_LITERAL "${ZELK_CONFIG_ENCRYPTION_KEY}")
string(REPLACE "\"" "\\\"" ZELK_CONFIG_ENCRYPTION_KEY_LITERAL "${ZELK_CONFIG_ENCRYPTION_KEY_LITERAL}")
