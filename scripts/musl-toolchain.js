'use strict';

// g++ 12 for x86_64-linux-musl and aarch64-linux-musl, the compilers of the
// linux-x64-musl and linux-arm64-musl prebuilts and of the musl host checks.
//   node scripts/musl-toolchain.js [x64] [arm64]   build what the cache lacks
//                                                  (both when none is named)
//   node scripts/musl-toolchain.js --prefix ARCH   print where it is (or would be)
//
// Built from Debian's gcc-12-source (the tarball Debian's own g++ 12 is built
// from), over a sysroot of Debian's musl and musl-dev for the target
// architecture, with Debian's binutils for that architecture as assembler and
// linker: an ELF x86-64 or AArch64 object does not depend on the C library,
// so the -linux-gnu binutils serve the -linux-musl target unchanged. The
// result is the same compiler and the same static C++ runtime as the glibc
// prebuilts get from Debian's g++ 12.
//
// C and C++ only, one stage (no bootstrap), no multilib, no sanitizers. The
// shared libstdc++ and libgcc_s are installed too: Bun's musl builds need them
// at run time, and no Debian package has them.
//
// Cached outside the tree, as the test runtimes are:
// $XDG_CACHE_HOME/exec-handoff/musl-toolchain-<key>/<triple>/ (~/.cache by
// default), keyed by the versions of every input, so a new gcc-12-source,
// musl, binutils or kernel headers upload builds afresh and an old one is
// never mixed in. The tree counts only once its stamp is written, after the
// last install step, so an interrupted build is started again, not used.
// A build holds an flock(1) on <triple>.lock beside the tree, so that two
// builds into one cache (two CI jobs on a machine, two shells) never remove
// or write the same tree at once: the second waits, then finds the first's
// stamp. The kernel drops the lock with its holder, so a killed build
// leaves none behind.
//
// Needs: gcc-12-source, musl (the amd64 loader, and the version key),
// binutils-x86-64-linux-gnu, binutils-aarch64-linux-gnu, g++, make,
// libgmp-dev, libmpfr-dev, libmpc-dev, util-linux (flock), and linux-libc-dev /
// linux-libc-dev-arm64-cross for the kernel headers (apt-get install; .ci/run
// does). The arm64 musl packages are fetched with apt-get download through a
// private package index that adds the arm64 architecture, so the machine's
// dpkg and apt configuration stay as they are.

const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

// Bumped when the way the toolchain is configured or laid out changes, so
// that a cached tree built by an older recipe is not used.
const RECIPE = 1;
// A build that holds the lock (run under flock by build()).
const LOCKED = '--locked';

const TARGETS = {
  x64: {
    triple: 'x86_64-linux-musl',
    debianArch: 'amd64',
    gnuTriple: 'x86_64-linux-gnu',
    binutils: 'binutils-x86-64-linux-gnu',
    loader: 'ld-musl-x86_64.so.1',
    // linux-libc-dev: the generic headers, and asm/ under the multiarch name.
    kernelHeaders: { pkg: 'linux-libc-dev', root: '/usr/include', asm: '/usr/include/x86_64-linux-gnu/asm' },
  },
  arm64: {
    triple: 'aarch64-linux-musl',
    debianArch: 'arm64',
    gnuTriple: 'aarch64-linux-gnu',
    binutils: 'binutils-aarch64-linux-gnu',
    loader: 'ld-musl-aarch64.so.1',
    // linux-libc-dev-arm64-cross (with g++-12-aarch64-linux-gnu).
    kernelHeaders: {
      pkg: 'linux-libc-dev-arm64-cross',
      root: '/usr/aarch64-linux-gnu/include',
      asm: '/usr/aarch64-linux-gnu/include/asm',
    },
  },
};
const KERNEL_HEADER_DIRS = ['linux', 'asm-generic', 'mtd', 'rdma', 'misc', 'scsi', 'sound', 'video', 'xen', 'drm'];
const BINUTILS = ['addr2line', 'ar', 'as', 'c++filt', 'elfedit', 'gprof', 'ld', 'ld.bfd', 'nm', 'objcopy',
  'objdump', 'ranlib', 'readelf', 'size', 'strings', 'strip'];
const GCC_TARBALL = '/usr/src/gcc-12/gcc-12.2.0-dfsg.tar.xz';
// Debian's own patch for building that tarball: its GFDL manuals are taken
// out, and the check of tm.texi against them would fail the install.
const GCC_PATCHES = ['/usr/src/gcc-12/patches/gcc-gfdl-build.diff'];

const cacheRoot = path.join(process.env.XDG_CACHE_HOME || path.join(os.homedir(), '.cache'), 'exec-handoff');

function fail(message) {
  throw new Error(`musl toolchain: ${message}`);
}

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { stdio: 'inherit', ...options });
  if (result.error) fail(`cannot run ${command}: ${result.error.message}`);
  if (result.status !== 0) {
    fail(`${command} ${args.join(' ')} failed (${result.signal ?? `exit status ${result.status}`})`);
  }
  return result;
}

// A step whose output (GCC's build warns by the thousand) goes to the log;
// on failure the log's end is shown.
function runLogged(command, args, options, log) {
  const fd = fs.openSync(log, 'a');
  try {
    run(command, args, { ...options, stdio: ['ignore', fd, fd] });
  } catch (error) {
    const lines = fs.readFileSync(log, 'utf8').split('\n');
    console.error(lines.slice(-60).join('\n'));
    throw error;
  } finally {
    fs.closeSync(fd);
  }
}

function installedVersion(pkg) {
  const result = spawnSync('dpkg-query', ['-W', '-f', '${Version}', pkg], { encoding: 'utf8' });
  if (result.status !== 0 || !result.stdout) {
    fail(`the Debian package ${pkg} is not installed (apt-get install ${pkg})`);
  }
  return result.stdout.trim();
}

function targetOf(arch) {
  const target = TARGETS[arch];
  if (!target) fail(`no musl target for ${arch} (there are: ${Object.keys(TARGETS).join(', ')})`);
  return target;
}

// Every input that decides what is built, in the directory's name.
function toolchainKey(arch) {
  const target = targetOf(arch);
  const sanitize = (version) => version.replace(/[^A-Za-z0-9.+-]/g, '_');
  return [
    `gcc${sanitize(installedVersion('gcc-12-source'))}`,
    `musl${sanitize(installedVersion('musl'))}`,
    `binutils${sanitize(installedVersion(target.binutils))}`,
    // The sysroot's kernel headers: <linux/*.h> and <asm/*.h> define the
    // errno and fcntl numbers the ABI check compares.
    `linux${sanitize(installedVersion(target.kernelHeaders.pkg))}`,
    `r${RECIPE}`,
  ].join('-');
}

// Where the toolchain for arch is, whether or not it is built.
function toolchain(arch) {
  const target = targetOf(arch);
  const prefix = path.join(cacheRoot, `musl-toolchain-${toolchainKey(arch)}`, target.triple);
  return {
    arch,
    triple: target.triple,
    prefix,
    sysroot: path.join(prefix, 'sysroot'),
    bin: path.join(prefix, 'bin'),
    cc: path.join(prefix, 'bin', `${target.triple}-gcc`),
    cxx: path.join(prefix, 'bin', `${target.triple}-g++`),
    // The shared C++ runtime and unwinder, for a program that links them
    // dynamically (Bun). GCC names the directory as the 64-bit multilib
    // (../lib64) even with multilib off.
    runtimeLibDir: path.join(prefix, target.triple, 'lib64'),
    loader: path.join(prefix, 'sysroot', 'lib', target.loader),
    stamp: path.join(prefix, '.complete'),
    lock: `${prefix}.lock`,
  };
}

// False also where the packages it is built from are not installed: then
// no build of it can be the one their versions name.
function isBuilt(arch) {
  try {
    return fs.existsSync(toolchain(arch).stamp);
  } catch {
    return false;
  }
}

// The target's musl and musl-dev packages, at the version installed for
// amd64. apt's own download, through a package index of its own that has the
// target's architecture: the machine's apt and dpkg configuration is not
// touched, and the packages are checked against the archive's keys as any
// apt download is.
function downloadMusl(target, into) {
  const version = installedVersion('musl');
  const state = fs.mkdtempSync(path.join(os.tmpdir(), 'exec-handoff-apt-'));
  try {
    fs.mkdirSync(path.join(state, 'lists', 'partial'), { recursive: true });
    fs.mkdirSync(path.join(state, 'cache', 'archives', 'partial'), { recursive: true });
    const options = [
      '-qq',
      '-o', `Dir::State::Lists=${path.join(state, 'lists')}`,
      '-o', `Dir::Cache=${path.join(state, 'cache')}`,
      '-o', 'APT::Architectures::=amd64',
      '-o', `APT::Architectures::=${target.debianArch}`,
      // The downloads land in a directory of ours, which apt's unprivileged
      // fetcher may not write to.
      '-o', 'APT::Sandbox::User=root',
    ];
    run('apt-get', [...options, 'update']);
    const packages = ['musl', 'musl-dev'].map((name) => `${name}:${target.debianArch}=${version}`);
    run('apt-get', [...options, 'download', ...packages], { cwd: into });
  } finally {
    fs.rmSync(state, { recursive: true, force: true });
  }
  return fs.readdirSync(into).filter((name) => name.endsWith('.deb')).map((name) => path.join(into, name));
}

// sysroot/usr/include: musl's headers and the kernel's; sysroot/usr/lib:
// crt*.o, libc.a and libc.so; sysroot/lib/<loader>: musl's loader is its
// libc.so. Debian installs musl under multiarch names (include/<triple>/,
// lib/<triple>/); the sysroot has them where the compiler looks.
function makeSysroot(target, sysroot, work) {
  const debs = path.join(work, 'debs');
  const unpacked = path.join(work, 'musl');
  fs.mkdirSync(debs, { recursive: true });
  for (const deb of downloadMusl(target, debs)) run('dpkg-deb', ['-x', deb, unpacked]);

  const include = path.join(sysroot, 'usr', 'include');
  const lib = path.join(sysroot, 'usr', 'lib');
  fs.mkdirSync(path.dirname(include), { recursive: true });
  fs.cpSync(path.join(unpacked, 'usr', 'include', target.triple), include, { recursive: true });
  for (const dir of KERNEL_HEADER_DIRS) {
    const from = path.join(target.kernelHeaders.root, dir);
    if (fs.existsSync(from)) fs.cpSync(from, path.join(include, dir), { recursive: true });
  }
  if (!fs.existsSync(path.join(include, 'linux', 'limits.h'))) {
    fail(`no kernel headers in ${target.kernelHeaders.root} (linux-libc-dev)`);
  }
  fs.cpSync(target.kernelHeaders.asm, path.join(include, 'asm'), { recursive: true, dereference: true });

  fs.mkdirSync(lib, { recursive: true });
  for (const from of [path.join(unpacked, 'usr', 'lib', target.triple), path.join(unpacked, 'lib', target.triple)]) {
    if (!fs.existsSync(from)) continue;
    for (const name of fs.readdirSync(from)) {
      if (name.endsWith('.specs')) continue; // musl-gcc's wrapper specs, for the host gcc only
      fs.cpSync(path.join(from, name), path.join(lib, name));
    }
  }
  if (!fs.existsSync(path.join(lib, 'libc.so'))) fail('the musl package had no libc.so');
  fs.mkdirSync(path.join(sysroot, 'lib'), { recursive: true });
  fs.symlinkSync('../usr/lib/libc.so', path.join(sysroot, 'lib', target.loader));
}

// The compiler driver looks for <triple>-as and <triple>-ld on PATH while the
// target libraries are configured, and for as and ld in <prefix>/<triple>/bin
// once installed: both name Debian's binutils for the architecture.
function linkBinutils(target, prefix) {
  for (const dir of [path.join(prefix, 'bin'), path.join(prefix, target.triple, 'bin')]) {
    fs.mkdirSync(dir, { recursive: true });
  }
  for (const tool of BINUTILS) {
    const real = `/usr/bin/${target.gnuTriple}-${tool}`;
    if (!fs.existsSync(real)) fail(`${real} is missing (apt-get install ${target.binutils})`);
    fs.symlinkSync(real, path.join(prefix, 'bin', `${target.triple}-${tool}`));
    fs.symlinkSync(real, path.join(prefix, target.triple, 'bin', tool));
  }
}

function configureArgs(target, prefix) {
  return [
    `--target=${target.triple}`,
    `--prefix=${prefix}`,
    `--with-sysroot=${path.join(prefix, 'sysroot')}`,
    `--with-as=${path.join(prefix, target.triple, 'bin', 'as')}`,
    `--with-ld=${path.join(prefix, target.triple, 'bin', 'ld')}`,
    '--enable-languages=c,c++',
    '--disable-bootstrap',
    '--disable-multilib',
    '--disable-libsanitizer',
    // Libraries of other languages or of features the project does not use.
    '--disable-libgomp', '--disable-libitm', '--disable-libquadmath', '--disable-libssp',
    '--disable-libvtv', '--disable-libcc1', '--disable-nls', '--disable-libstdcxx-pch',
    '--without-isl',
    // As Debian's g++ 12 and Alpine's are.
    '--enable-default-pie', '--enable-shared', '--enable-threads=posix', '--enable-tls',
    '--enable-__cxa_atexit', '--enable-linker-build-id',
    // musl has no glibc locale internals; libstdc++ uses the portable model there.
    '--enable-clocale=generic',
    '--disable-werror',
  ];
}

function cpuSeconds(usage) {
  return (usage.userCPUTime + usage.systemCPUTime) / 1e6;
}

// Builds the toolchain of arch unless the cache has it: under the lock, in a
// child that holds it (flock), which looks at the cache again once it has
// the lock, since the build it waited for may have made the toolchain.
function build(arch, jobs) {
  const tc = toolchain(arch);
  if (fs.existsSync(tc.stamp)) {
    console.log(`musl toolchain: ${tc.triple} is in the cache: ${tc.prefix}`);
    return tc;
  }
  fs.mkdirSync(path.dirname(tc.lock), { recursive: true });
  // -E: a build that fails (1) stays apart from flock's own failure.
  const locked = spawnSync('flock', ['-E', '75', tc.lock, process.execPath, __filename, LOCKED, `--jobs=${jobs}`, arch], {
    stdio: 'inherit',
  });
  if (locked.error) fail(`cannot run flock: ${locked.error.message} (apt-get install util-linux)`);
  if (locked.status === 75) fail(`flock could not lock ${tc.lock}`);
  if (locked.status !== 0) fail(`the ${tc.triple} build failed (${locked.signal ?? `exit status ${locked.status}`})`);
  if (!fs.existsSync(tc.stamp)) fail(`the ${tc.triple} build left no stamp in ${tc.prefix}`);
  return tc;
}

// The build itself, with the lock held.
function buildLocked(arch, jobs) {
  const target = targetOf(arch);
  const tc = toolchain(arch);
  if (fs.existsSync(tc.stamp)) {
    console.log(`musl toolchain: ${tc.triple} was built while this build waited: ${tc.prefix}`);
    return tc;
  }
  if (!fs.existsSync(GCC_TARBALL)) fail(`${GCC_TARBALL} is missing (apt-get install gcc-12-source)`);
  fs.rmSync(tc.prefix, { recursive: true, force: true });
  fs.mkdirSync(tc.prefix, { recursive: true });
  const work = fs.mkdtempSync(path.join(os.tmpdir(), `exec-handoff-${tc.triple}-`));
  const started = Date.now();
  const before = process.resourceUsage();
  const childrenBefore = childCpuSeconds();
  try {
    console.log(`musl toolchain: building ${tc.triple} in ${work}, into ${tc.prefix}`);
    makeSysroot(target, tc.sysroot, work);
    linkBinutils(target, tc.prefix);
    run('tar', ['-xf', GCC_TARBALL, '-C', work]);
    const source = fs.readdirSync(work).map((name) => path.join(work, name))
      .find((dir) => fs.existsSync(path.join(dir, 'gcc', 'BASE-VER')));
    if (!source) fail(`no GCC source tree in ${GCC_TARBALL}`);
    // Debian's patches are made against src/ of its own tree.
    for (const patch of GCC_PATCHES) run('patch', ['-s', '-p2', '-d', source, '-i', patch]);
    const objdir = path.join(work, 'obj');
    fs.mkdirSync(objdir);
    const env = { ...process.env, PATH: `${tc.bin}:${process.env.PATH}`, LC_ALL: 'C' };
    // GCC's own -O2 without its default -g, for the compiler and the target
    // libraries alike: the debug information would take a third of the
    // build's time and be stripped at the install. The team's flags (if any)
    // are not meant for GCC's sources.
    for (const name of ['LDFLAGS', 'CPPFLAGS']) delete env[name];
    for (const name of ['CFLAGS', 'CXXFLAGS', 'CFLAGS_FOR_TARGET', 'CXXFLAGS_FOR_TARGET']) env[name] = '-O2';
    const log = path.join(work, 'build.log');
    runLogged(path.join(source, 'configure'), configureArgs(target, tc.prefix), { cwd: objdir, env }, log);
    runLogged('make', [`-j${jobs}`], { cwd: objdir, env }, log);
    runLogged('make', ['install-strip'], { cwd: objdir, env }, log);
    fs.writeFileSync(tc.stamp, `${JSON.stringify({ key: toolchainKey(arch), built: new Date().toISOString() })}\n`);
  } catch (error) {
    fs.rmSync(tc.prefix, { recursive: true, force: true });
    throw error;
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
  const own = cpuSeconds(process.resourceUsage()) - cpuSeconds(before);
  const cpu = own + childCpuSeconds() - childrenBefore;
  console.log(
    `musl toolchain: ${tc.triple} built in ${((Date.now() - started) / 1000).toFixed(0)} s, ` +
      `${(cpu / 60).toFixed(1)} CPU-minutes (${jobs} jobs)`,
  );
  return tc;
}

// The CPU time of this process's waited-for children, from /proc (Node has
// no getrusage(RUSAGE_CHILDREN)): fields 16 and 17 of /proc/self/stat, in
// clock ticks.
function childCpuSeconds() {
  const stat = fs.readFileSync('/proc/self/stat', 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(fields[13]) + Number(fields[14]);
  const hz = Number(spawnSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }).stdout.trim()) || 100;
  return ticks / hz;
}

function main(argv) {
  if (argv[0] === '--prefix') {
    console.log(toolchain(argv[1] ?? process.arch).prefix);
    return;
  }
  const jobsFlag = argv.find((arg) => arg.startsWith('--jobs='));
  const arches = argv.filter((arg) => !arg.startsWith('--'));
  const jobs = jobsFlag
    ? Number(jobsFlag.slice('--jobs='.length))
    : Math.max(1, os.availableParallelism?.() ?? os.cpus().length);
  const step = argv.includes(LOCKED) ? buildLocked : build;
  for (const arch of arches.length ? arches : Object.keys(TARGETS)) step(arch, jobs);
}

if (require.main === module) {
  try {
    main(process.argv.slice(2));
  } catch (error) {
    console.error(error.message);
    process.exit(1);
  }
}

module.exports = { TARGETS, toolchain, isBuilt, build };
