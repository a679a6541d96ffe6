# Sourced by the scripts that run the programs against the project's stand-in cloud service
# (tests/fakecloud) with moto as its S3 storage, both on free ports of 127.0.0.1.
#   standin_start WORK PYTHON USER PASSWORD  starts both servers with their state in WORK, makes a
#                                            tenant with one account whose storage is moto, and
#                                            sets standin_base (the tenant's REST base URL) and
#                                            standin_s3 (moto's endpoint)
#   standin_stop WORK                        stops both servers again (quietly, also when they
#                                            never started)
standin_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

standin_stop() {
  bash "$standin_root/tests/fakecloud/stop.sh" "$1/cloud" >/dev/null 2>&1 || true
  bash "$standin_root/tests/s3/stop.sh" "$1/s3" >/dev/null 2>&1 || true
}

standin_start() {
  local work=$1 python=$2 user=$3 password=$4 service account
  bash "$standin_root/tests/fakecloud/start.sh" "$work/cloud" "$python" >/dev/null
  bash "$standin_root/tests/s3/start.sh" "$work/s3" "$python" >/dev/null
  service=$(cat "$work/cloud/fakecloud.url")
  standin_s3=$(cat "$work/s3/s3.url")
  standin_base=$(curl -sf -X POST "$service/_control/tenants" |
    "$python" -c 'import json,sys; print(json.load(sys.stdin)["baseUrl"])')
  account=$("$python" -c 'import json,sys; print(json.dumps({"accounts":[{"userName":sys.argv[1],"password":sys.argv[2]}]}))' \
    "$user" "$password")
  curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' -d "$account" "$standin_base/_control/seed"
  curl -sf -o /dev/null -X POST -H 'Content-Type: application/json' -d "{\"endpoint\":\"$standin_s3\"}" \
    "$standin_base/_control/storage/s3"
}
