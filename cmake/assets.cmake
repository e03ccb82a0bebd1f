# The served tree: the page's own files from assets/, plus the library, its
# runtime and the model, made at build time from pinned npm packages.
function(revazov_served_tree target)
  set(src "${CMAKE_SOURCE_DIR}/assets")
  set(gen "${CMAKE_BINARY_DIR}/generated-assets")
  set(lib "${REVAZOV_NODE_MODULES}/@mediapipe/tasks-vision")
  if(NOT EXISTS "${lib}/vision_bundle.mjs")
    message(FATAL_ERROR "${lib} is missing: run `npm ci` in the source folder first")
  endif()
  find_program(NODE node REQUIRED)

  set(entries "")
  file(GLOB_RECURSE own RELATIVE "${src}" CONFIGURE_DEPENDS "${src}/*")
  foreach(f IN LISTS own)
    list(APPEND entries "${f}=${src}/${f}")
  endforeach()

  set(outputs "")
  foreach(f vision_bundle.mjs wasm/vision_wasm_internal.js wasm/vision_wasm_internal.wasm
            wasm/vision_wasm_nosimd_internal.js wasm/vision_wasm_nosimd_internal.wasm)
    add_custom_command(OUTPUT "${gen}/${f}"
      COMMAND ${CMAKE_COMMAND} -E copy "${lib}/${f}" "${gen}/${f}"
      DEPENDS "${lib}/${f}" VERBATIM)
    list(APPEND outputs "${gen}/${f}")
    list(APPEND entries "${f}=${gen}/${f}")
  endforeach()

  if(REVAZOV_HAND_TASK)
    add_custom_command(OUTPUT "${gen}/hand.task"
      COMMAND ${CMAKE_COMMAND} -E copy "${REVAZOV_HAND_TASK}" "${gen}/hand.task"
      DEPENDS "${REVAZOV_HAND_TASK}" VERBATIM)
  else()
    add_custom_command(OUTPUT "${gen}/hand.task"
      COMMAND "${NODE}" "${CMAKE_SOURCE_DIR}/tools/make-model.mjs"
              --modules "${REVAZOV_NODE_MODULES}" --out "${gen}/hand.task"
      DEPENDS "${CMAKE_SOURCE_DIR}/tools/make-model.mjs" "${CMAKE_SOURCE_DIR}/tools/model.sha256"
              "${REVAZOV_NODE_MODULES}/@mediapipe/hands/hand_landmark_full.tflite"
              "${REVAZOV_NODE_MODULES}/@mediapipe/hands/hands_solution_packed_assets.data"
              "${REVAZOV_NODE_MODULES}/@mediapipe/hands/hands_solution_packed_assets_loader.js"
      VERBATIM)
  endif()
  list(APPEND outputs "${gen}/hand.task")
  list(APPEND entries "hand.task=${gen}/hand.task")

  add_custom_command(OUTPUT "${gen}/wordmark.png"
    COMMAND "${NODE}" "${CMAKE_SOURCE_DIR}/tools/make-wordmark.mjs" "${gen}/wordmark.png"
    DEPENDS "${CMAKE_SOURCE_DIR}/tools/make-wordmark.mjs" VERBATIM)
  list(APPEND outputs "${gen}/wordmark.png")
  list(APPEND entries "wordmark.png=${gen}/wordmark.png")

  add_custom_target(${target}_files DEPENDS ${outputs})
  revazov_embed(${target} FUNCTION servedTree ENTRIES ${entries})
  add_dependencies(${target} ${target}_files)
  set(REVAZOV_GENERATED_ASSETS "${gen}" PARENT_SCOPE)
endfunction()
