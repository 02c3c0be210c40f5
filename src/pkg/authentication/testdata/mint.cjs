// Signs JWTs with npm jose for the tests: reads a JSON list of jobs on
// standard input ({alg, secret | keyFile, header, claims}) and writes the list
// of compact tokens as JSON on standard output.
const fs = require('fs');
const jose = require('jose');

async function sign(job) {
  let key;
  if (job.keyFile) key = await jose.importPKCS8(fs.readFileSync(job.keyFile, 'utf8'), job.alg);
  else key = new TextEncoder().encode(job.secret || '');
  return new jose.SignJWT(job.claims || {}).setProtectedHeader({ ...(job.header || {}), alg: job.alg }).sign(key);
}

(async () => {
  const jobs = JSON.parse(fs.readFileSync(0, 'utf8'));
  const out = [];
  for (const j of jobs) out.push(await sign(j));
  process.stdout.write(JSON.stringify(out));
})().catch((e) => { console.error(e); process.exit(1); });
