# The two commands a newcomer needs: `make run` and `make test`.
# Both install what is missing first (scripts/setup).
.PHONY: setup run run-windows test test-native test-asan test-tsan test-windows build-% clean package

PORT ?= 79
JOBS ?= 2

setup:
	@scripts/setup

build-%:
	cmake --preset $* >/dev/null
	cmake --build --preset $* -j $(JOBS)

# The native headless server in the foreground on port 79 (root or
# CAP_NET_BIND_SERVICE needed; `make run PORT=7979` otherwise).
run: setup build-native
	build/native/app/tarnwick --port $(PORT)

# The Windows program under Wine (on $$DISPLAY, or a virtual display).
run-windows: setup build-windows
	scripts/run-windows build/windows/ui/Tarnwick.exe

test: setup
	$(MAKE) test-native test-asan test-tsan test-windows

test-native: build-native
	ctest --preset native

test-asan: build-asan
	ctest --preset asan

test-tsan: build-tsan
	ctest --preset tsan

test-windows: build-windows
	scripts/test-windows

# The packages a user installs, in build/package/: the Windows installer, the
# portable zip and the Debian package (packaging/make-packages).
package: setup build-windows
	JOBS=$(JOBS) packaging/make-packages build/windows build/package

clean:
	rm -rf build
